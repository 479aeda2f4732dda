/* The initial user namespace, owner of everything that boots. */
#include <tovek/user_namespace.h>

extern "C" {
struct user_namespace init_user_ns = { .parent = nullptr, .level = 0, .owner = GLOBAL_ROOT_UID };
}
