/*
 * Gives the boot path's shared block pointer its one definition, null until set.
 */
#include "vexal/boot/bootparam.h"

namespace vexal {

boot_parameter_block *boot_block_pointer;

}  // namespace vexal
