/*
 * The console (kprintf and friends, captured by the host), panic, and the
 * report of broken balance rules ("kernel balance: ...").
 */
#include "kern.h"

int
kvprintf(const char *fmt, va_list ap)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	if (n < 0)
		return n;
	/* vsnprintf returns the length the whole message would need, so a 1500-character message
	   writes only the first 1023 bytes (the buffer minus its terminator) while the untruncated
	   1500 is still returned. */
	vkh_console_write(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
	return n;
}

int
kprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvprintf(fmt, ap);
	va_end(ap);
	return n;
}

void
klog(int level, const char *fmt, ...)
{
	va_list ap;
	(void)level;
	va_start(ap, fmt);
	kvprintf(fmt, ap);
	va_end(ap);
}

void
panic(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* The message is formatted once into buf so the same text goes both to the console line and to
	   vkh_panic. */
	kprintf("panic: %s\n", buf);
	vkh_panic(buf);
}

static int violations;

void
k_violation(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		n = 0;
	/* Formatting into 1023 bytes leaves at most 1022 characters; clamping to 1022 keeps room for
	   the appended newline and terminator, e.g. a 2000-character message yields n=1022, then a
	   newline at index 1022, NUL at 1023 and 1023 bytes reported. */
	if ((size_t)n > sizeof(buf) - 2)
		n = sizeof(buf) - 2;
	buf[n++] = '\n';
	buf[n] = '\0';
	vkh_report_write("kernel balance: ", 16);
	vkh_report_write(buf, (size_t)n);
	violations++;
}

int
k_violation_count(void)
{
	return violations;
}
