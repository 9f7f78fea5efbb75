// The recovery road's pure rules: review identifiers, the recovery gates, the journal binding, one
// readiness poll, and what the return to stock derives from the facts.

#include "recovery/recovery_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

using samples::clean_paper_pro_facts;

// The limits are tested from both sides: 64 bytes pass and 65 fail, one letter passes and an empty
// id fails. The last case holds a two-byte UTF-8 letter, so only ASCII letters count.
TEST(ReviewId, AcceptsLettersDigitsAndHyphensUpTo64Bytes) {
  EXPECT_TRUE(valid_review_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
  EXPECT_TRUE(valid_review_id(std::string(64, 'x')));
  EXPECT_TRUE(valid_review_id("A"));
  EXPECT_FALSE(valid_review_id(""));
  EXPECT_FALSE(valid_review_id(std::string(65, 'x')));
  EXPECT_FALSE(valid_review_id("review_1"));
  EXPECT_FALSE(valid_review_id("review 1"));
  EXPECT_FALSE(valid_review_id("caf\xc3\xa9"));
}

// The sample passes the gates, so each entry shows one condition refusing by itself. With a
// running, root_b_mounted means that the inactive root is mounted.
TEST(RecoveryGates, EachConditionAloneRefuses) {
  EXPECT_TRUE(recovery_gates_pass(clean_paper_pro_facts()));
  const std::function<void(DeviceFacts&)> breaks[] = {
      [](DeviceFacts& f) { f.android_running = true; },
      [](DeviceFacts& f) { f.secure_boot_unlocked = false; },
      [](DeviceFacts& f) { f.root_read_only = false; },
      [](DeviceFacts& f) { f.selected_slot = Slot::B; },
      [](DeviceFacts& f) { f.root_b_mounted = true; },
  };
  for (const auto& change : breaks) {
    DeviceFacts f = clean_paper_pro_facts();
    change(f);
    EXPECT_FALSE(recovery_gates_pass(f));
  }
  // The running root being mounted is normal; from slot b the inactive one is a.
  DeviceFacts f = clean_paper_pro_facts();
  f.root_a_mounted = true;
  EXPECT_TRUE(recovery_gates_pass(f));
  // root_a_mounted is still set from above, so the same mount goes from accepted to refused as a
  // becomes the inactive root. Both slots move together, which keeps the selector gate from being
  // the cause.
  f.running_slot = f.selected_slot = Slot::B;
  EXPECT_FALSE(recovery_gates_pass(f));
}

// The record must agree with the tablet on the exact device id and stock version, and its target
// must be the inactive slot. The 13- and 11-character ids share a prefix with the right
// 12-character one, so a prefix comparison in either direction would fail here.
TEST(RecoveryBinding, HoldsOnlyForThisTabletItsStockVersionAndTheOtherSlot) {
  const DeviceFacts facts = clean_paper_pro_facts();  // slot a, 3.28.0.172
  UnfinishedInstall record;
  record.device_id = "9b74c9897bac";
  record.base_os = "3.28.0.172";
  record.target_slot = Slot::B;
  EXPECT_TRUE(recovery_binding_holds(facts, record));
  struct Case {
    const char* name;
    std::function<void(UnfinishedInstall&)> change;
  } cases[] = {
      {"a longer device id", [](UnfinishedInstall& r) { r.device_id = "9b74c9897bac7"; }},
      {"a shorter device id", [](UnfinishedInstall& r) { r.device_id = "9b74c9897ba"; }},
      {"another tablet", [](UnfinishedInstall& r) { r.device_id = "000000000000"; }},
      {"another stock version", [](UnfinishedInstall& r) { r.base_os = "3.20.0.92"; }},
      {"the running slot was the target", [](UnfinishedInstall& r) { r.target_slot = Slot::A; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnfinishedInstall r = record;
    c.change(r);
    EXPECT_FALSE(recovery_binding_holds(facts, r));
  }
}

// The slots and the Android flag are judged first and give WaitingForStock; the error counter
// matters only once stock runs in the expected slot. Slot::A is that slot, so root_a_errors at 2
// holds the poll at WaitingForBootAcknowledgement, while root_b_errors at 3 changes nothing.
TEST(StockReadinessPoll, PhaseFollowsSlotsAndTheStockCounter) {
  const DeviceFacts reference = clean_paper_pro_facts();
  DeviceFacts reading = reference;
  EXPECT_EQ(*stock_readiness_phase(reading, reference, Slot::A), StockReadinessPhase::Ready);
  reading.root_a_errors = 2;
  EXPECT_EQ(*stock_readiness_phase(reading, reference, Slot::A),
            StockReadinessPhase::WaitingForBootAcknowledgement);
  // The other slot's counter does not matter.
  reading = reference;
  reading.root_b_errors = 3;
  EXPECT_EQ(*stock_readiness_phase(reading, reference, Slot::A), StockReadinessPhase::Ready);
  // Still on Android, or another slot running or selected: not yet stock.
  for (auto change : std::initializer_list<std::function<void(DeviceFacts&)>>{
           [](DeviceFacts& f) { f.android_running = true; },
           [](DeviceFacts& f) { f.running_slot = Slot::B; },
           [](DeviceFacts& f) { f.selected_slot = Slot::B; }}) {
    reading = reference;
    change(reading);
    // Safety fields are not judged before stock runs the expected slot.
    reading.boot_flow = "recovery";
    EXPECT_EQ(*stock_readiness_phase(reading, reference, Slot::A),
              StockReadinessPhase::WaitingForStock);
  }
}

// Two groups of facts end the wait with an error in place of a phase. Identity is checked before
// the Android flag, as the row with a changed serial and Android running shows; safety facts count
// only after stock runs in the expected slot. So the boot_flow change here is an error, while the
// one in the test above was still a wait. A root size that is off by one byte is enough.
TEST(StockReadinessPoll, IdentityAndSafetyChangesEndTheWait) {
  const DeviceFacts reference = clean_paper_pro_facts();
  struct Case {
    const char* name;
    std::function<void(DeviceFacts&)> change;
    std::string_view error;
  } cases[] = {
      {"serial", [](DeviceFacts& f) { f.serial_hash[0] = 'c'; }, kReadinessIdentityChanged},
      {"serial while Android runs",
       [](DeviceFacts& f) {
         f.serial_hash[0] = 'c';
         f.android_running = true;
       },
       kReadinessIdentityChanged},
      {"model", [](DeviceFacts& f) { f.model = "reMarkable Chiappa"; }, kReadinessIdentityChanged},
      {"compatible", [](DeviceFacts& f) { f.compatible += "x"; }, kReadinessIdentityChanged},
      {"eMMC", [](DeviceFacts& f) { f.mmc_device = "/dev/mmcblk1"; }, kReadinessIdentityChanged},
      {"root a size", [](DeviceFacts& f) { f.root_a_bytes += 1; }, kReadinessIdentityChanged},
      {"root b size", [](DeviceFacts& f) { f.root_b_bytes -= 1; }, kReadinessIdentityChanged},
      {"stock version", [](DeviceFacts& f) { f.os_version = "3.20.0.92"; },
       kReadinessSafetyChanged},
      {"display library", [](DeviceFacts& f) { f.quill_library_sha256[0] = 'b'; },
       kReadinessSafetyChanged},
      {"root source", [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p3"; },
       kReadinessSafetyChanged},
      {"writable root", [](DeviceFacts& f) { f.root_read_only = false; }, kReadinessSafetyChanged},
      {"locked", [](DeviceFacts& f) { f.secure_boot_unlocked = false; }, kReadinessSafetyChanged},
      {"other root mounted", [](DeviceFacts& f) { f.root_b_mounted = true; },
       kReadinessSafetyChanged},
      {"boot flow", [](DeviceFacts& f) { f.boot_flow = "Regular"; }, kReadinessSafetyChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFacts reading = reference;
    c.change(reading);
    auto phase = stock_readiness_phase(reading, reference, Slot::A);
    // Any phase, even a waiting one, is a failure here: polling must not go on with a changed
    // tablet.
    ASSERT_FALSE(phase);
    EXPECT_EQ(phase.error().message(), c.error);
  }
}

// The running slot is the Android slot and the stock slot is the other one; partition, counter
// file and both phrases follow from that pair. With Android in b, stock a gives /dev/mmcblk0p2 and
// roota_errcnt. The select phrase runs from Android to stock, b->a, and the restore phrase the
// other way, a->b.
TEST(StockReturnValues, DerivedFromTheAndroidSlotAndFamily) {
  DeviceFacts f = clean_paper_pro_facts();
  f.running_slot = f.selected_slot = Slot::B;
  f.android_running = true;
  auto v = stock_return_values(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->android_slot, Slot::B);
  EXPECT_EQ(v->stock_slot, Slot::A);
  EXPECT_EQ(v->stock_partition, "/dev/mmcblk0p2");
  EXPECT_EQ(v->root_state_file, "/sys/devices/platform/lpgpr/root_part");
  EXPECT_EQ(v->error_counter_file, "/sys/devices/platform/lpgpr/roota_errcnt");
  EXPECT_EQ(v->boot_flow_file, "/sys/devices/platform/lpgpr/boot_flow");
  EXPECT_EQ(v->fit_image_name, "fitImage");
  EXPECT_EQ(v->select_confirmation, "ferrari:b->a");
  EXPECT_EQ(v->restore_confirmation, "ferrari:restore-running:a->b");

  // The mirror case: Android in a makes b the stock slot, so partition, counter and both arrows
  // flip, and the chiappa family brings its own image name.
  f = samples::chiappa_with_android_facts();  // slot a
  v = stock_return_values(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stock_partition, "/dev/mmcblk0p3");
  EXPECT_EQ(v->error_counter_file, "/sys/devices/platform/lpgpr/rootb_errcnt");
  EXPECT_EQ(v->fit_image_name, "fitImage.ahab");
  EXPECT_EQ(v->select_confirmation, "chiappa:a->b");
  EXPECT_EQ(v->restore_confirmation, "chiappa:restore-running:b->a");

  // Only the model changes, so an unknown model refuses even when the other facts are those of a
  // supported tablet.
  f.model = "reMarkable 2.0";
  v = stock_return_values(f);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), kUnsupportedModel);
}

}  // namespace
}  // namespace vd::core
