/*
 * Every kernel interface in one header.  The traditional header names
 * (sys/param.h, sys/vnode.h, miscfs/genfs/genfs.h, uvm/uvm.h, ...) all
 * lead here, so kernel sources may include them in any order.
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
