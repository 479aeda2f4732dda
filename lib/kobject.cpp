/* Kernel object initialisation and reference counting. */
#include <tovek/kobject.h>
#include <tovek/kernel.h>
#include <tovek/compiler.h>
#include <tovek/bug.h>

extern "C" {

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	if (!kobj)
		return;
	if (!ktype)
		pr_err("kobject: %p: must have a ktype to be initialized properly!\n", kobj);
	if (kobj->state_initialized)
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->ktype = ktype;
	kobj->state_initialized = 1;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobj->name ? kobj->name : "", kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);

	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobj->name ? kobj->name : "", kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

}
