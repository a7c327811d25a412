#!/usr/bin/env python3
# A portal server for the vkfs tests that answers every key with a
# descriptor opened for appending to the file named on the command line,
# as a server may hand back.  The listening socket is at descriptor 3.
#   append_server.py /path/file
import array
import os
import socket
import struct
import sys

path = sys.argv[1]
listener = socket.socket(fileno=3)
while True:
    try:
        conn, _ = listener.accept()
    except OSError:
        break  # shut down at unmount
    with conn:
        conn.recv(65536)
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        conn.sendmsg([struct.pack("=i", 0)],
                     [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                       array.array("i", [fd]))])
        os.close(fd)
