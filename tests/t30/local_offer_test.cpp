// The offer every line sets on its T.30 engine (faxd/t30/local_offer.h),
// as the masks SpanDSP is given: a retry's fallback and the line's own
// settings narrow the same offer.
#include "faxd/t30/local_offer.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <ostream>

namespace tormalin::t30 {
namespace {

constexpr int kAllModems = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
constexpr int kT4 = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
constexpr int kSizes = T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH | T30_SUPPORT_UNLIMITED_LENGTH |
                       T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH;
constexpr int kFine = T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                      T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION | T30_SUPPORT_R16_RESOLUTION;

struct OfferCase {
  const char* name;
  LocalOffer offer;
  faxd::CallFallback fallback;
  OfferMasks masks;
};

const OfferCase kCases[] = {
    {"EverythingByDefault", {}, {}, {true, kAllModems, kT4 | T30_SUPPORT_T6_COMPRESSION, kSizes, kFine}},
    {"StandardOnlyMachine", {kAllModems, true, false}, {},
     {true, kAllModems, kT4 | T30_SUPPORT_T6_COMPRESSION, kSizes, T30_SUPPORT_STANDARD_RESOLUTION}},
    {"EcmOffInTheSettingsLeavesOutT6", {kAllModems, false, true}, {}, {false, kAllModems, kT4, kSizes, kFine}},
    {"EcmOffByFallbackLeavesOutT6", {}, {true, 0, false}, {false, kAllModems, kT4, kSizes, kFine}},
    {"OneSlowerStepLeavesOutV17", {}, {false, 1, false},
     {true, T30_SUPPORT_V29 | T30_SUPPORT_V27TER, kT4 | T30_SUPPORT_T6_COMPRESSION, kSizes, kFine}},
    {"EveryStepKeepsTheSlowestFamily", {}, {true, 8, false},
     {false, T30_SUPPORT_V27TER, kT4, kSizes, kFine}},
    {"AModemsOwnFamiliesAreNarrowedAlone", {T30_SUPPORT_V17 | T30_SUPPORT_V29, true, true}, {false, 1, false},
     {true, T30_SUPPORT_V29, kT4 | T30_SUPPORT_T6_COMPRESSION, kSizes, kFine}},
    {"T38OffLeavesTheOfferAlone", {}, {false, 0, true}, {true, kAllModems, kT4 | T30_SUPPORT_T6_COMPRESSION, kSizes, kFine}},
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class LocalOfferTable : public testing::TestWithParam<OfferCase> {};

TEST_P(LocalOfferTable, ComesToTheseMasks) {
  const OfferCase& c = GetParam();
  const OfferMasks got = offer_masks(offer_after_fallback(c.offer, c.fallback));
  EXPECT_EQ(got.ecm, c.masks.ecm);
  EXPECT_EQ(got.modems, c.masks.modems);
  EXPECT_EQ(got.compressions, c.masks.compressions);
  EXPECT_EQ(got.image_sizes, c.masks.image_sizes);
  EXPECT_EQ(got.resolutions, c.masks.resolutions);
}

INSTANTIATE_TEST_SUITE_P(Offers, LocalOfferTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OfferCase>& c) { return c.param.name; });

}  // namespace
}  // namespace tormalin::t30
