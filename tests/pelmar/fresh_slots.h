// Starts every test of a program that includes this header with the framework's plug-in slots as
// the process starts with them, so no test depends on what an earlier one registered and the
// tests pass in any order.
#pragma once

#include <gtest/gtest.h>

#include "pelmar/slots.h"

namespace pelmar::slotstest {

class FreshSlots final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { ResetSlots(); }
};

// Installed once per program, before main runs the tests; gtest owns the listener.
inline const bool kFreshSlotsInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshSlots);
  return true;
}();

}  // namespace pelmar::slotstest
