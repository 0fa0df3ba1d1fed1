// An export record of the EXPORT SERVER kind over FILE volumes of the real
// device layer (the storage tests' stream fixture): the tables of the
// bitfile catalogue it reads made, and the record writing to the device
// class "TAPE", whose volumes and mount points a suite chooses.
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "tests/storage/ss_stream_fixture.h"

namespace extest {

class ExportStreamFixture : public sdtest::SsStream {
 protected:
  void SetUp() override {
    sdtest::SsStream::SetUp();
    if (HasFatalFailure()) return;
    localdb::LocalDbFixture::CreateTable("AF.Bitfiles", 9, 3, 1);
    localdb::LocalDbFixture::CreateTable("AF.Segments", 8, 4, 2);
    record_ = XiCreateRecord("EXPORT SERVER", "EXPORT SERVER");
    ASSERT_NE(record_, nullptr);
    std::snprintf(record_->devClass, sizeof(record_->devClass), "TAPE");
  }
  void TearDown() override {
    XiFreeRecord(record_);
    sdtest::SsStream::TearDown();
  }
  // The class "TAPE": FILE volumes of `capacity` bytes in the test's
  // folder, `mountLimit` of them mounted at once.
  void DefineTapeClass(uint64_t capacity, int mountLimit) {
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    ASSERT_NE(sdtest::DefineFileClass(astest::kTapeClass, "TAPE", dir_.path(), capacity, mountLimit), nullptr);
  }

  XiParms* record_ = nullptr;
};

}  // namespace extest
