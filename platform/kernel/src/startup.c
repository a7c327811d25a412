/*
 * Start-up: the kernel's services are set up once, in this order, before
 * anything else runs (the facade starts the kernel when it is loaded).
 */
#include "kern.h"

void
k_startup(void)
{
	vkh_memory_setup();	/* the host's heap */
	k_malloc_init();	/* the kernel's own malloc types */
	k_cred_init();		/* process 0 and its credential */
	k_buf_init();		/* the buffer cache */
	k_pages_init();		/* the page cache's part when memory runs out */
	k_vnode_init();		/* vnode lists */
	k_dead_init();		/* operations of dead vnodes */
	k_dev_init();		/* operations of device vnodes */
	k_vfs_init();		/* the mount list */
	k_namei_init();		/* name buffers */
}
