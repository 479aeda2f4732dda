/*
 * Disks and block devices.
 * PENDING(block): the block layer. A block device has only what the
 * formatter's %pg reads: its disk's name and its partition number.
 */
#pragma once

#include <tovek/types.h>

#define DISK_NAME_LEN 32

struct gendisk {
	char disk_name[DISK_NAME_LEN];
};

struct block_device {
	struct gendisk *bd_disk;
	u8 bd_partno;	// 0: the whole disk
};
