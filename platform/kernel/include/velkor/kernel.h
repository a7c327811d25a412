/*
 * Every kernel interface in one header: kernel sources (the stand-in and
 * every module) include this, or the part they need.
 *
 *   k_base.h   types, compiler helpers, byte order, the small library
 *   k_queue.h  list and queue macros
 *   k_core.h   memory, pools, hash tables, locks, clock, console, sysctl,
 *              modules, credentials, user memory
 *   k_io.h     buffers, devices, disk labels and wedges, uio
 *   k_vfs.h    vnodes, mounts, name look-up, operation vectors, page cache
 */
#ifndef VELKOR_KERNEL_H
#define VELKOR_KERNEL_H
#include <velkor/k_base.h>
#include <velkor/k_queue.h>
#include <velkor/k_core.h>
#include <velkor/k_io.h>
#include <velkor/k_vfs.h>
#include <velkor/k_sock.h>
#endif
