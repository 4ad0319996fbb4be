// What the brand the service runs for (`brand.id` of the service configuration) changes: the
// brand ids stand here once, and each difference is a named rule that the steps ask.
#pragma once

#include <cstdint>

namespace configs {

// Its own pay web host and open page; every recharge event on its one channel.
inline constexpr int64_t kBrandSoltema = 1;
// The first-charge pack and the "tiredness" event.
inline constexpr int64_t kBrandDorun = 2;
// Its own pay web host, which also serves the pay link; its own pay-platform method; no
// promotion totals and no turnplate checks.
inline constexpr int64_t kBrandQuorvane = 3;

// Recharge events all go to the brand's one channel, whatever the app and channel.
constexpr bool PublishesRechargesOnOneChannel(int64_t brand) { return brand == kBrandSoltema; }

// "firstCharge" on channel 841 gives the fixed pack of main currency.
constexpr bool GivesFirstChargePack(int64_t brand) { return brand == kBrandDorun; }

// A confirmed order with an activity's data sends the "tiredness" event.
constexpr bool SendsTiredness(int64_t brand) { return brand == kBrandDorun; }

// A confirmed order updates the buyer's promotion totals at the Vantu service.
constexpr bool SendsPromotionTotals(int64_t brand) { return brand != kBrandQuorvane; }

// Turnplate goods keep their check log (and a doubled order uses the earlier one's check).
constexpr bool ChecksTurnplateOrders(int64_t brand) { return brand != kBrandQuorvane; }

// Official-account payments go through the brand's pay link ("/pay/link") rather than being
// placed as "wxpub" orders.
constexpr bool PaysOfficialAccountThroughLink(int64_t brand) { return brand == kBrandQuorvane; }

// The pay platform's order method for the brand.
constexpr const char* PlatformOrderMethod(int64_t brand) {
  return brand == kBrandQuorvane ? "pay-service.Order" : "payservice.Order";
}

}  // namespace configs
