# Shared host-test pieces of the stub, defined early so that every fragment
# can use them:
#
#   FAKEFW_SRCS         the fake firmware (test/fakefw/)
#   STUB_RUNTIME_SRCS   the stub's runtime (memory, strings, formatter, log)
#   STUB_HOST_FLAGS     extra flags for host builds of stub sources (the
#                       source paths in log prefixes read "../src/...")
#
# e.g. $(eval $(call host_test,cpio-test,test/x.cc src/boot/cpio.cc $(STUB_RUNTIME_SRCS) $(FAKEFW_SRCS),$(STUB_HOST_FLAGS)))

FAKEFW_SRCS := test/fakefw/fakefw.cc test/fakefw/fakefw-fs.cc
FAKEFW_HDRS := test/fakefw/fakefw.h test/fakefw/stub-env.h
STUB_RUNTIME_SRCS := src/boot/util.cc src/boot/log.cc src/boot/efi-string.cc \
  src/fundamental/string-util-fundamental.cc
STUB_HOST_FLAGS := -fmacro-prefix-map=src/=../src/
