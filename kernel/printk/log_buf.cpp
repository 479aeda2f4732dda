/*
 * The kernel log's buffer: a static ring that takes messages from the
 * first instruction of start_kernel, and its replacement by a larger ring
 * once boot memory can be allocated. The size comes from "log_buf_len="
 * or from the number of possible CPUs.
 */
#include "internal.h"
#include <tovek/cmdline.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/memblock.h>
#include <asm/memory.h>
#include <tovek/string.h>

/* 32 bytes of text per record on average: 2^15 records in 1 MiB. */
#define PRB_AVGBITS 5
#define CONFIG_LOG_BUF_SHIFT 20
#define __LOG_BUF_LEN (1U << CONFIG_LOG_BUF_SHIFT)
#define LOG_BUF_LEN_MAX (1UL << 31)
#define LOG_ALIGN 8

/* What each possible CPU beyond the first adds to the ring's text. */
#define LOG_CPU_MAX_BUF_SHIFT 12

extern "C" {
static char __log_buf[__LOG_BUF_LEN] __aligned(8);

DEFINE_PRINTKRB(printk_rb_static, CONFIG_LOG_BUF_SHIFT - PRB_AVGBITS, PRB_AVGBITS, &__log_buf[0]);

struct printk_ringbuffer *prb = &printk_rb_static;
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

/* A power of two larger than log_buf_len, or 0: nothing requested. */
unsigned long new_log_buf_len __initdata;
struct printk_ringbuffer printk_rb_dynamic;
}

/* Only for copying records into the new ring. */
static char setup_text_buf[LOG_LINE_MAX] __initdata;

static unsigned int log2_of_pow2(u64 v)
{
	return static_cast<unsigned int>(63 - __builtin_clzll(v));
}

static u64 roundup_pow2(u64 v)
{
	return v <= 1 ? 1 : 1ULL << (64 - __builtin_clzll(v - 1));
}

extern "C" char *log_buf_addr_get(void)
{
	return log_buf;
}

extern "C" u32 log_buf_len_get(void)
{
	return log_buf_len;
}

extern "C" void log_buf_len_update(u64 size)
{
	if (size > LOG_BUF_LEN_MAX) {
		size = LOG_BUF_LEN_MAX;
		pr_err("printk: log_buf over 2G is not supported.\n");
	}
	if (size)
		size = roundup_pow2(size);
	if (size > log_buf_len)
		new_log_buf_len = static_cast<unsigned long>(size);
}

extern "C" {
static int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);
}

/*
 * Machines with many CPUs print more at boot than the static ring holds;
 * grow it only when their share passes half of it.
 */
extern "C" void log_buf_add_cpus(unsigned int possible_cpus)
{
	if (possible_cpus <= 1)
		return;
	unsigned int cpu_extra = (possible_cpus - 1) * (1U << LOG_CPU_MAX_BUF_SHIFT);
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return;

	pr_info("log_buf_len individual max cpu contribution: %d bytes\n",
		1 << LOG_CPU_MAX_BUF_SHIFT);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", static_cast<int>(cpu_extra));
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update(static_cast<u64>(cpu_extra) + __LOG_BUF_LEN);
}

extern "C" {
static void __init log_buf_add_cpu(void)
{
	log_buf_add_cpus(cpumask_weight(cpu_possible_mask));
}
}

/* Copies one record; false when the target ring had no room for it. */
static bool copy_record(struct printk_ringbuffer *rb, struct printk_record *r,
			unsigned int *text_space)
{
	struct printk_info *info = r->info;
	struct prb_reserved_entry e;
	struct printk_record dest_r;
	// Never more than the reader actually copied into its buffer.
	unsigned int len = min(static_cast<unsigned int>(info->text_len), r->text_buf_size);

	prb_rec_init_wr(&dest_r, len);
	if (!prb_reserve(&e, rb, &dest_r))
		return false;

	if (len)
		memcpy(dest_r.text_buf, r->text_buf, len);
	dest_r.info->text_len = static_cast<u16>(len);
	dest_r.info->facility = info->facility;
	dest_r.info->level = info->level;
	dest_r.info->flags = info->flags;
	dest_r.info->ts_nsec = info->ts_nsec;
	dest_r.info->caller_id = info->caller_id;
	memcpy(&dest_r.info->dev_info, &info->dev_info, sizeof(dest_r.info->dev_info));

	prb_final_commit(&e);
	*text_space = prb_record_text_space(&e);
	return true;
}

extern "C" unsigned int add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
	unsigned int text_space = 0;

	copy_record(rb, r, &text_space);
	return text_space;
}

extern "C" void __init setup_log_buf(int early)
{
	struct printk_info info;
	struct printk_record r;
	unsigned int new_descs_count;
	size_t new_descs_size, new_infos_size;
	struct prb_desc *new_descs;
	struct printk_info *new_infos;
	char *new_log_buf;
	unsigned long flags;
	unsigned int free;
	u64 seq, lost = 0;

	if (!early) {
		printk_safe_init();
		// PENDING(printk-deferred): the log's deferred work on irq_work (per-CPU
		// areas and irq_work exist; the log queues nothing on them yet).
		// __printk_percpu_data_ready stays false until it does, so that no
		// deferred work is queued to nothing.
	}

	// Replaced once already: the static ring is not used again.
	if (log_buf != __log_buf)
		return;

	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	new_descs_count = static_cast<unsigned int>(new_log_buf_len >> PRB_AVGBITS);
	if (new_descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", new_log_buf_len);
		return;
	}

	new_log_buf = static_cast<char *>(memblock_alloc(new_log_buf_len, LOG_ALIGN));
	if (!new_log_buf) {
		pr_err("log_buf_len: %lu text bytes not available\n", new_log_buf_len);
		return;
	}
	new_descs_size = new_descs_count * sizeof(struct prb_desc);
	new_descs = static_cast<struct prb_desc *>(memblock_alloc(new_descs_size, LOG_ALIGN));
	if (!new_descs) {
		pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
		goto err_free_log_buf;
	}
	new_infos_size = new_descs_count * sizeof(struct printk_info);
	new_infos = static_cast<struct printk_info *>(memblock_alloc(new_infos_size, LOG_ALIGN));
	if (!new_infos) {
		pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
		goto err_free_descs;
	}

	prb_rec_init_rd(&r, &info, &setup_text_buf[0], sizeof(setup_text_buf));
	prb_init(&printk_rb_dynamic, new_log_buf, log2_of_pow2(new_log_buf_len), new_descs,
		 log2_of_pow2(new_descs_count), new_infos);

	// Only the boot CPU runs: nothing can be stored between the copy and
	// the switch. A message from inside waits in the safe buffer.
	printk_safe_enter_irqsave(flags);

	log_buf_len = static_cast<u32>(new_log_buf_len);
	log_buf = new_log_buf;
	new_log_buf_len = 0;

	free = __LOG_BUF_LEN;
	prb_for_each_record(0, &printk_rb_static, seq, &r) {
		unsigned int text_space = 0;

		if (copy_record(&printk_rb_dynamic, &r, &text_space))
			free -= text_space;
		else
			lost++;
	}

	prb = &printk_rb_dynamic;

	printk_safe_exit_irqrestore(flags);

	// Records that found no room in the new ring are counted with those
	// that the copy never reached.
	lost += prb_next_seq(&printk_rb_static) - seq;
	if (lost)
		pr_err("dropped %llu messages\n", static_cast<unsigned long long>(lost));

	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
	return;

err_free_descs:
	memblock_free(__pa(new_descs), new_descs_size);
err_free_log_buf:
	memblock_free(__pa(new_log_buf), new_log_buf_len);
}
