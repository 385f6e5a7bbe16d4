/*
 * Turns a number of fallback steps into the modem families a sender may still offer, and names the
 * modulations involved. Everything is read from one table ordered fastest first, so the first row
 * that matches a mask is its fastest rate.
 */
#include "faxd/t30/call_fallback.h"

#include <spandsp.h>

namespace tormalin::t30 {
namespace {

struct Step {
  int family;
  unsigned bit_rate;
  const char* name;
};

// The fallback list, fastest first.
constexpr Step kSteps[] = {
    {T30_SUPPORT_V17, 14400, "V.17 14400"},    {T30_SUPPORT_V17, 12000, "V.17 12000"},
    {T30_SUPPORT_V17, 9600, "V.17 9600"},      {T30_SUPPORT_V17, 7200, "V.17 7200"},
    {T30_SUPPORT_V29, 9600, "V.29 9600"},      {T30_SUPPORT_V29, 7200, "V.29 7200"},
    {T30_SUPPORT_V27TER, 4800, "V.27ter 4800"}, {T30_SUPPORT_V27TER, 2400, "V.27ter 2400"},
};

}  // namespace

int fallback_modems(int modems, unsigned slower_steps) {
  int left_out = 0;
  unsigned counted = 0;
  for (const Step& step : kSteps) {
    // A family outside the mask uses up no step: with V.29 and V.27ter offered, one step already
    // leaves V.27ter alone.
    if (!(modems & step.family)) continue;
    if (counted++ < slower_steps) left_out |= step.family;
  }
  int offered = modems & ~left_out;
  // Reached when each offered family has lost a rate, or when the mask holds none.
  if (offered) return offered;
  // The slowest family stays.
  for (int family : {T30_SUPPORT_V27TER, T30_SUPPORT_V29, T30_SUPPORT_V17})
    if (modems & family) return family;
  return 0;
}

std::string fastest_modulation(int modems) {
  for (const Step& step : kSteps)
    if (modems & step.family) return step.name;
  return "";
}

unsigned fastest_bit_rate(int modems) {
  for (const Step& step : kSteps)
    if (modems & step.family) return step.bit_rate;
  return 0;
}

int all_modems() { return T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER; }

// From 0 this gives 1, from 1 it gives 5 where V.29 drops out, and from 5 it gives 5 again.
unsigned next_slower_step(unsigned slower_steps) {
  const int now = fallback_modems(all_modems(), slower_steps);
  for (unsigned step = slower_steps + 1; step < sizeof kSteps / sizeof kSteps[0]; ++step)
    if (fallback_modems(all_modems(), step) != now) return step;
  return slower_steps;
}

std::string modulation_of(int modems, unsigned bit_rate) {
  for (const Step& step : kSteps)
    if ((modems & step.family) && step.bit_rate == bit_rate) return step.name;
  // If no offered family has this rate, the whole table is searched, so 14400 with V.29 alone
  // still gives V.17 14400.
  for (const Step& step : kSteps)
    if (step.bit_rate == bit_rate) return step.name;
  return "";
}

std::string fallback_words(const faxd::CallFallback& fallback, const std::string& modulation) {
  std::string words;
  if (fallback.ecm_off) words = "ECM off";
  if (fallback.slower_steps > 0 && !modulation.empty()) words += (words.empty() ? "" : ", ") + modulation;
  return words;
}

}  // namespace tormalin::t30
