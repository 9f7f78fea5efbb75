// A small read-only stock tablet on the bench (stock on slot a, 40 MiB roots), connected and read,
// with an execution context in a temporary folder: the common ground of the run tests below.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "device/read_facts.hpp"
#include "device/tablet_session.hpp"
#include "execution/step_executor.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

namespace vd::runtime {

inline constexpr std::uint64_t kStockBenchRootBytes = 40 * tablet_bench::kMiB;

class StockBenchFixture : public ::testing::Test {
 protected:
  // Call from SetUp, then return on HasFatalFailure(): an assertion here ends only this function.
  void start_stock_bench(ConnectOptions options = {}) {
    TABLET_BENCH_REQUIRE_ROOT();
    tablet_bench::Scenario scenario = tablet_bench::Scenario::paper_pro();
    scenario.root_partition_bytes = kStockBenchRootBytes;
    scenario.home_partition_bytes = 16 * tablet_bench::kMiB;
    scenario.read_only_root = true;
    auto bench = tablet_bench::TabletBench::start(std::move(scenario));
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
    scope_.emplace(bench_->enter_client());
    ASSERT_TRUE(scope_->ok());
    auto session =
        connect_tablet(tablet_bench::kTabletAddress, "root", TabletCredentials(bench_->password()),
                       bench_->host_key_fingerprint(), nullptr, std::move(options));
    ASSERT_TRUE(session.ok()) << session.error().joined();
    session_.emplace(std::move(*session));
    auto facts = read_device_facts(*session_);
    ASSERT_TRUE(facts.ok()) << facts.error().joined();
    facts_ = *facts;
    context_.downloads_folder = dir_ / "downloads";
    context_.backup_folder = dir_ / "state" / "unused-backups";
    context_.state_folder = dir_ / "state";
    context_.cancel = OperationCancelToken();
  }
  void TearDown() override {
    if (session_) session_->close();
    session_.reset();
    scope_.reset();
    if (bench_) {
      auto stopped = bench_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  vd::testing::TempDir dir_;
  std::unique_ptr<tablet_bench::TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
  std::optional<TabletSession> session_;
  core::DeviceFacts facts_;
  ExecutionContext context_;
};

}  // namespace vd::runtime
