// SPDX-License-Identifier: MIT
// An output file's handle: a flush that fails at a mark ends the run at the
// close.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "env.h"
#include "output_file.h"
#include "report.h"
#include "unit_support.h"

using namespace torve_test;

// A flush that fails where it cannot end the run at once (the mark the
// combining phase takes) loses the bytes it held: the file's close then ends
// the run with that failure, even when nothing was written after the mark.
TEST(Outputs, FailedFlushAtAMarkEndsTheRunAtTheClose) {
  class FailsOnce final : public torve::ForwardingEnv {
   public:
    ssize_t write(int fd, const void* data, size_t size) const override {
      if (failed) return base().write(fd, data, size);
      failed = true;
      errno = EIO;
      return -1;
    }
    mutable bool failed = false;
  };
  TempDir dir;
  FailsOnce env;
  torve::OutputFile out = torve::create_output(dir.file("listing"), env);
  torve::write_output(out, "entries before the mark\n");
  EXPECT_EQ(torve::output_mark(out), -1);
  EXPECT_TRUE(env.failed);
  try {
    torve::close_output(out);
    ADD_FAILURE() << "the close did not fail";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "write " + dir.file("listing") + ": Input/output error");
  }
}
