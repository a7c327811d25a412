/*
 * The kernel interfaces fatvol uses, and the records it shares with user
 * programs (fatvol_args.h).
 */
#ifndef FATVOL_KERN_H
#define FATVOL_KERN_H

#include <velkor/kernel.h>

#include "fatvol_args.h"

#define UPDATE_WAIT	1
#define UPDATE_DIROP	2

#endif /* FATVOL_KERN_H */
