/*
 * Checks how a finished operation plan is tied to one tablet and its slot state. Sixteen raw id
 * bytes become a 32-digit text, prepare_plan joins it with the plan and the facts, and matches
 * later compares fresh facts against that record. The last test drives matches through a table of
 * small changes to one base set of facts, so a row shows whether its change alone breaks the
 * match.
 */
#include "plans/prepared_plan.hpp"

#include <gtest/gtest.h>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

TEST(PlanId, ThirtyTwoLowerCaseDigitsZeroPadded) {
  EXPECT_EQ(plan_id_hex(PlanIdBytes{}), std::string(32, '0'));
  PlanIdBytes bytes = {0x00, 0x0a, 0xf0, 0xff, 0x01, 0x23, 0x45, 0x67,
                       0x89, 0xab, 0xcd, 0xef, 0x10, 0x02, 0x30, 0x04};
  EXPECT_EQ(plan_id_hex(bytes), "000af0ff0123456789abcdef10023004");
}

TEST(PreparedPlan, CopiesTheBindingAndMovesThePlanIn) {
  DeviceFacts facts = samples::ferrari_facts();
  // The two slots get different values so that mixing up running_slot and selected_slot while
  // copying would fail the checks below.
  facts.running_slot = Slot::B;
  facts.selected_slot = Slot::A;
  OperationPlan plan;
  plan.kind = OperationKind::BootAndroid;
  plan.steps = {steps::ConfirmAndroidHealthy{Slot::A, 5}};
  plan.confirmation = "boot-android:9b74c9897b:slot-a";
  PlanIdBytes id{};
  id[15] = 7;
  // The plan goes in as an lvalue, so the local one stays intact for the comparison and for the
  // second call.
  auto prepared = prepare_plan(plan, facts, "android-15-r3", id);
  EXPECT_EQ(prepared.id, "00000000000000000000000000000007");
  EXPECT_EQ(prepared.plan, plan);
  EXPECT_EQ(prepared.serial_hash, facts.serial_hash);
  EXPECT_EQ(prepared.release_id, "android-15-r3");
  EXPECT_EQ(prepared.running_slot, Slot::B);
  EXPECT_EQ(prepared.selected_slot, Slot::A);
  EXPECT_FALSE(prepare_plan(plan, facts, std::nullopt, id).release_id.has_value());
}

TEST(PreparedPlan, MatchesOnlyTheSameTabletWithTheSameSlots) {
  const DeviceFacts built_for = samples::ferrari_facts();
  auto prepared = prepare_plan({}, built_for, std::nullopt, PlanIdBytes{});
  struct Case {
    const char* what;
    void (*change)(DeviceFacts&);
    bool matches;
  } cases[] = {
      {"read again unchanged", [](DeviceFacts&) {}, true},
      {"other facts changed (battery, free space, counters)",
       [](DeviceFacts& f) {
         f.battery_percent = 12;
         f.home_free_bytes = 1;
         f.root_a_errors = 3;
         f.swu_status = 1;
       },
       true},
      {"serial hash differs in one character",
       [](DeviceFacts& f) { f.serial_hash.back() = f.serial_hash.back() == '0' ? '1' : '0'; },
       false},
      {"serial hash in upper case",
       [](DeviceFacts& f) {
         // The hash is compared by its exact characters, so letter case counts.
         for (char& c : f.serial_hash) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"serial hash with a trailing byte", [](DeviceFacts& f) { f.serial_hash += '0'; }, false},
      {"rebooted into the other slot",
       [](DeviceFacts& f) {
         f.running_slot = Slot::A;
         f.selected_slot = Slot::A;
       },
       false},
      {"running slot alone changed", [](DeviceFacts& f) { f.running_slot = Slot::A; }, false},
      {"selected slot alone changed", [](DeviceFacts& f) { f.selected_slot = Slot::A; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change out of the next.
    DeviceFacts now = built_for;
    c.change(now);
    EXPECT_EQ(prepared.matches(now), c.matches) << c.what;
  }
}

}  // namespace
}  // namespace vd::core
