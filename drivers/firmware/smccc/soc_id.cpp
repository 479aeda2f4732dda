/*
 * The SoC identity that SMCCC 1.2 firmware reports (JEP106 manufacturer,
 * SoC id and revision), published as a SoC device.
 */
#define pr_fmt(fmt) "SMCCC: SOC_ID: " fmt

#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include "smccc_internal.h"

#define SMCCC_SOC_ID_JEP106_BANK(v) (((v) >> 24) & 0x7f)
#define SMCCC_SOC_ID_JEP106_ID_CODE(v) (((v) >> 16) & 0x7f)
#define SMCCC_SOC_ID_IMP_DEF(v) ((v) & 0xffff)

/* What a SoC device publishes. */
struct soc_device_attribute {
	const char *machine;
	const char *family;
	const char *revision;
	const char *serial_number;
	const char *soc_id;
};

struct soc_device;

/* PENDING(driver-core): soc_device_register (driver core); until then nothing is registered. */
static struct soc_device *soc_device_register(struct soc_device_attribute *)
{
	return static_cast<struct soc_device *>(ERR_PTR(-ENODEV));
}

static void soc_device_unregister(struct soc_device *)
{
}

static struct soc_device_attribute *soc_dev_attr;
static struct soc_device *soc_dev;
char smccc_soc_id_revision_str[12];
char smccc_soc_id_jep106_id_str[12];
char smccc_soc_id_str[20];

int smccc_soc_init(void)
{
	if (arm_smccc_get_version() <= ARM_SMCCC_VERSION_1_1)
		return 0;

	if (arm_smccc_1_1_get_conduit() == SMCCC_CONDUIT_NONE) {
		pr_err("%s: invalid SMCCC conduit\n", __func__);
		return -EOPNOTSUPP;
	}

	struct arm_smccc_res res;
	arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, ARM_SMCCC_ARCH_SOC_ID, 0, 0, &res);
	if (static_cast<int>(res.a0) == SMCCC_RET_NOT_SUPPORTED) {
		pr_info("ARCH_SOC_ID not implemented, skipping ....\n");
		return 0;
	}
	if (static_cast<int>(res.a0) < 0) {
		pr_info("ARCH_FEATURES(ARCH_SOC_ID) returned error: %lx\n", res.a0);
		return -EINVAL;
	}

	arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_SOC_ID, 0, 0, 0, &res);
	if (static_cast<int>(res.a0) < 0) {
		pr_err("ARCH_SOC_ID(0) returned error: %lx\n", res.a0);
		return -EINVAL;
	}
	u32 version = static_cast<u32>(res.a0);

	arm_smccc_1_1_invoke(ARM_SMCCC_ARCH_SOC_ID, 1, 0, 0, &res);
	if (static_cast<int>(res.a0) < 0) {
		pr_err("ARCH_SOC_ID(1) returned error: %lx\n", res.a0);
		return -EINVAL;
	}
	u32 revision = static_cast<u32>(res.a0);

	soc_dev_attr = static_cast<struct soc_device_attribute *>(
		kzalloc(sizeof(*soc_dev_attr), GFP_KERNEL));
	if (!soc_dev_attr)
		return -ENOMEM;

	snprintf(smccc_soc_id_revision_str, sizeof(smccc_soc_id_revision_str), "0x%08x", revision);
	snprintf(smccc_soc_id_jep106_id_str, sizeof(smccc_soc_id_jep106_id_str), "jep106:%02x%02x",
		 SMCCC_SOC_ID_JEP106_BANK(version), SMCCC_SOC_ID_JEP106_ID_CODE(version));
	snprintf(smccc_soc_id_str, sizeof(smccc_soc_id_str), "%s:%04x", smccc_soc_id_jep106_id_str,
		 SMCCC_SOC_ID_IMP_DEF(version));

	soc_dev_attr->soc_id = smccc_soc_id_str;
	soc_dev_attr->revision = smccc_soc_id_revision_str;
	soc_dev_attr->family = smccc_soc_id_jep106_id_str;

	soc_dev = soc_device_register(soc_dev_attr);
	if (IS_ERR(soc_dev)) {
		int err = static_cast<int>(PTR_ERR(soc_dev));
		soc_dev = nullptr;
		kfree(soc_dev_attr);
		soc_dev_attr = nullptr;
		return err;
	}

	pr_info("ID = %s Revision = %s\n", soc_dev_attr->soc_id, soc_dev_attr->revision);
	return 0;
}

void smccc_soc_exit(void)
{
	if (soc_dev)
		soc_device_unregister(soc_dev);
	soc_dev = nullptr;
	kfree(soc_dev_attr);
	soc_dev_attr = nullptr;
}

static int __init smccc_soc_initcall(void)
{
	return smccc_soc_init();
}
device_initcall(smccc_soc_initcall);
