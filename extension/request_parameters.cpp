// Page, Faxno and Session out of the query text, and the checks that refuse
// a request before any file is touched.
#include <cstring>

#include "extension/extension.h"

namespace tormalin {

RequestParameters ParseRequestParameters(char* queryString) {
  RequestParameters parameters{DefaultPage, "", ""};
  const QueryField fields[] = {
      {"Page", &parameters.Page}, {"Faxno", &parameters.Faxno}, {"Session", &parameters.Session}};
  ReadQueryFields(queryString, fields, sizeof fields / sizeof fields[0]);
  return parameters;
}

bool RequestIsAcceptable(const RequestParameters& parameters) {
  return SessionIsAcceptable(parameters.Session) && std::strlen(parameters.Faxno) <= MaxFaxnoLength;
}

}  // namespace tormalin
