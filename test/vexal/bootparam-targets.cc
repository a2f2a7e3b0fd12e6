// The shared records compile on every target that includes them: the
// image (x86_64 ELF), the stub (x86_64 and i686 *-windows, where long is 32
// bits) and the host; their static_asserts run on each.
#include "vexal/boot/bootparam.h"

static_assert(sizeof(void *) == 8 || sizeof(void *) == 4);
static_assert(sizeof(vexal::boot_parameter_block) == 4096);
