#include "host/site_info.h"

#include <fstream>
#include <sstream>

#include "faxwire/fax_number.h"
#include "host/http_replies.h"
#include "host/refusal_pages.h"

namespace tormalin::host {
namespace {

std::string Does(const std::string& behaviour, const std::string& argument) {
  if (behaviour == "answer") return "answers as a fax machine and receives the fax";
  if (behaviour == "busy") return "is busy";
  if (behaviour == "no-answer") return "rings, and nobody answers";
  if (behaviour == "hangup-after")
    return "hangs up after page " + (argument.empty() ? std::string("N") : argument) + ": the fax is cut off";
  if (behaviour == "not-fax") return "is answered, but not by a fax machine";
  if (behaviour == "refuse") return "is a fax machine that will not receive";
  if (behaviour == "no-dial-tone") return "finds the line dead";
  if (behaviour == "standard-only") return "takes standard resolution only";
  if (behaviour == "not-in-service") return "is not in service";
  return "";
}

}  // namespace

std::vector<TryNumber> NetworkNumbers(const std::string& path) {
  std::vector<TryNumber> numbers;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string pattern, behaviour, argument;
    if (!(words >> pattern >> behaviour)) continue;
    words >> argument;
    if (pattern.find('*') != std::string::npos) continue;
    std::string does = Does(behaviour, argument);
    if (!does.empty()) numbers.push_back({pattern, does});
  }
  return numbers;
}

SiteInfo SiteInfoFor(uint64_t maxBody, const std::vector<std::string>& args) {
  SiteInfo info;
  info.maxBody = maxBody;
  std::string network;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&](const std::string& name, std::string* out) {
      if (args[i] == name && i + 1 < args.size()) *out = args[i + 1];
      else if (args[i].rfind(name + "=", 0) == 0) *out = args[i].substr(name.size() + 1);
    };
    value("--network", &network);
    std::string line;
    value("--line", &line);
    if (line == "modem" || line == "sip") info.virtualLine = false;
  }
  if (info.virtualLine && !network.empty()) info.numbers = NetworkNumbers(network);
  return info;
}

std::string SiteInfoJson(const SiteInfo& info) {
  std::string json = "{\"maxBody\":" + std::to_string(info.maxBody) + ",\"maxBodyText\":" +
                     JsonString(SizeWords(info.maxBody)) + ",\"virtualLine\":" +
                     (info.virtualLine ? "true" : "false") + ",\"faxNumber\":{\"pattern\":" +
                     JsonString(std::string(faxwire::FaxNumberPattern)) + ",\"dropped\":" +
                     JsonString(std::string(faxwire::FaxNumberDroppedPattern)) +
                     ",\"maxLength\":" + std::to_string(faxwire::MaxFaxNumberLength) + ",\"rule\":" +
                     JsonString("A fax number has " + std::string(faxwire::FaxNumberRuleWords) + ".") +
                     "},\"numbers\":[";
  for (size_t i = 0; i < info.numbers.size(); ++i)
    json += std::string(i ? "," : "") + "{\"number\":" + JsonString(info.numbers[i].number) +
            ",\"does\":" + JsonString(info.numbers[i].does) + "}";
  return json + "]}";
}

int HandleSiteInfo(mg_connection* conn, void* cbdata) {
  return SendJson(conn, 200, SiteInfoJson(*static_cast<const SiteInfo*>(cbdata)));
}

}  // namespace tormalin::host
