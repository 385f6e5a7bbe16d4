// The offer every line sets on its T.30 engine (faxd/t30/local_offer.h),
// as the masks SpanDSP is given: a retry's fallback and the line's own
// settings narrow the same offer.
#include "faxd/t30/local_offer.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <ostream>

namespace tormalin::t30 {
namespace {

constexpr int AllModems = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
constexpr int T4 = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
// T.6 stays out of the T4 mask because it is expected only with error correction on: every case
// whose ecm is false lists T4 alone.
constexpr int T4AndT6 = T4 | T30_SUPPORT_T6_COMPRESSION;
constexpr int PageSizes = T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH | T30_SUPPORT_UNLIMITED_LENGTH |
                       T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH;
constexpr int AllResolutions = T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                      T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION | T30_SUPPORT_R16_RESOLUTION;

struct OfferCase {
  const char* name;
  LocalOffer offer;
  // Applied on top of the offer. In the rows below its values are, in order, error correction off,
  // the number of slower steps, and T.38 off.
  faxd::CallFallback fallback;
  OfferMasks masks;
};

// Each slower step drops the fastest modem family still offered, and the last family stays. From
// all three, one step leaves V.29 and V.27ter, and eight steps still leave V.27ter. From V.17 and
// V.29, one step leaves V.29.
const OfferCase Cases[] = {
    {"EverythingByDefault", {}, {}, {true, AllModems, T4AndT6, PageSizes, AllResolutions}},
    {"StandardOnlyMachine", {AllModems, true, false}, {},
     {true, AllModems, T4AndT6, PageSizes, T30_SUPPORT_STANDARD_RESOLUTION}},
    {"EcmOffInTheSettingsLeavesOutT6", {AllModems, false, true}, {}, {false, AllModems, T4, PageSizes, AllResolutions}},
    {"EcmOffByFallbackLeavesOutT6", {}, {true, 0, false}, {false, AllModems, T4, PageSizes, AllResolutions}},
    {"OneSlowerStepLeavesOutV17", {}, {false, 1, false},
     {true, T30_SUPPORT_V29 | T30_SUPPORT_V27TER, T4AndT6, PageSizes, AllResolutions}},
    {"EveryStepKeepsTheSlowestFamily", {}, {true, 8, false},
     {false, T30_SUPPORT_V27TER, T4, PageSizes, AllResolutions}},
    {"AModemsOwnFamiliesAreNarrowedAlone", {T30_SUPPORT_V17 | T30_SUPPORT_V29, true, true}, {false, 1, false},
     {true, T30_SUPPORT_V29, T4AndT6, PageSizes, AllResolutions}},
    {"T38OffLeavesTheOfferAlone", {}, {false, 0, true}, {true, AllModems, T4AndT6, PageSizes, AllResolutions}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OfferCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class LocalOfferTable : public testing::TestWithParam<OfferCase> {};

TEST_P(LocalOfferTable, ComesToTheseMasks) {
  const OfferCase& c = GetParam();
  // The fallback narrows the offer before the masks are made, so error correction switched off by
  // a retry takes T.6 out just as the line's own setting does.
  const OfferMasks got = LocalOfferMasks(NarrowedByFallback(c.offer, c.fallback));
  EXPECT_EQ(got.ecm, c.masks.ecm);
  EXPECT_EQ(got.modems, c.masks.modems);
  EXPECT_EQ(got.compressions, c.masks.compressions);
  EXPECT_EQ(got.image_sizes, c.masks.image_sizes);
  EXPECT_EQ(got.resolutions, c.masks.resolutions);
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// hyphens.
INSTANTIATE_TEST_SUITE_P(Offers, LocalOfferTable, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<OfferCase>& c) { return c.param.name; });

}  // namespace
}  // namespace tormalin::t30
