# The kernel launch: host tests and the kernel-image fixtures of its boot tests.
LAUNCH_SRCS := src/boot/vexal.cc src/boot/vexal_x86.cc
LAUNCH_TEST_LIB := $(LAUNCH_SRCS) src/boot/secure-boot.cc src/boot/efivars.cc src/boot/device-path-util.cc src/boot/pe.cc $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS)

$(eval $(call host_test,launch-test,test/launch/launch-test.cc $(LAUNCH_TEST_LIB),$(STUB_HOST_FLAGS)))
