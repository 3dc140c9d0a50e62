// A fixture owning a store path unique to the run; whatever the test leaves in
// /dev/shm for it is removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "tests/support/KernelObjects.h"

class SegmentTest : public ::testing::Test {
 protected:
  static constexpr const char *kFresh = "T=134217664,F=134217664,L=1,P=1";

  void TearDown() override {
    detach();
    tarn::test::removeStoreObjects(path);
  }
  // Builds this process's context for the test's store.
  ShmContext *attach() {
    g_shmContext = new ShmContext(path.c_str());
    return g_shmContext;
  }
  static void detach() {
    delete g_shmContext;
    g_shmContext = nullptr;
  }
  static ShmHeap *heap() { return g_shmContext->getHeap(); }
  static std::string statistics() {
    char buffer[ShmHeap::kStatisticsSize];
    return heap()->statistics(buffer);
  }

  std::string path =
      tarn::test::uniqueStorePath(::testing::UnitTest::GetInstance()->current_test_info()->name());
};
