// A refused submission's reply names the refusal's kind (faxwire key
// "refusal", the job log's words), so that a client never reads the
// sentence in "text" to tell refusals apart: the real service, spoken to
// over its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "faxwire/faxwire.h"
#include "platform/win32.h"
#include "tests/faxd/faxd_harness.h"

namespace tormalin::faxd_test {
namespace {

// The reply to one submission, or an empty message when none came in 30 s.
faxwire::Message Submit(const std::string& socket_path, const std::string& path, const std::string& number) {
  faxwire::Message reply;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  faxwire::Message submit(faxwire::op::Submit);
  submit.SetNumber(faxwire::key::Request, 7);
  submit.Set(faxwire::submit_key::Path, path);
  submit.Set(faxwire::submit_key::Number, number);
  submit.Set(faxwire::submit_key::Document, "s1.document");
  if (faxwire::WriteMessage(fd, submit)) {
    pollfd p{fd, POLLIN, 0};
    faxwire::Message m;
    if (poll(&p, 1, 30000) > 0 && faxwire::ReadMessage(fd, &m) && m.Op() == faxwire::op::Reply) reply = m;
  }
  close(fd);
  return reply;
}

TEST(SubmissionReply, ARefusalNamesItsKind) {
  TempFolder folder;
  FaxService service(folder, {"--page-cap", "2", "--render-timeout", "3", "--render-page-timeout", "3"});
  std::string three_pages;
  for (int line = 0; line < 200; ++line) three_pages += "line " + std::to_string(line) + "\n";
  std::string pdf = ReadFile(std::string(TORMALIN_FIXTURES) + "/two-pages.pdf");
  struct Case {
    const char* name;
    std::string bytes;
    const char* number;
    uint64_t error;
    const char* refusal;  // "": accepted, or refused without a kind
  } cases[] = {
      {"program.bin", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), "5550100", ERROR_INVALID_DATA, "file-type"},
      {"three-pages.txt", three_pages, "5550100", ERROR_INVALID_DATA, "too-many-pages:2"},
      {"loop.ps", "%!PS\n{ } loop\n", "5550100", ERROR_INVALID_DATA, "too-complex"},
      {"cut.pdf", pdf.substr(0, 400), "5550100", ERROR_INVALID_DATA, "damaged"},
      {"letter.txt", "Dear reader,\n", "call-me", ERROR_INVALID_PARAMETER, "bad-number"},
      {"fine.txt", "Dear reader,\n", "5550100", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.path() + "/c/docs/" + c.name;
    WriteFile(path, c.bytes);
    faxwire::Message reply = Submit(service.Socket(), path, c.number);
    ASSERT_EQ(reply.Op(), faxwire::op::Reply);
    EXPECT_EQ(reply.Number(faxwire::key::Ok), c.error ? 0u : 1u);
    EXPECT_EQ(reply.Number(faxwire::key::Error), c.error);
    EXPECT_EQ(reply.Get(faxwire::key::Refusal), c.refusal);
    EXPECT_EQ(reply.Has(faxwire::key::Refusal), *c.refusal != '\0');
  }
}

}  // namespace
}  // namespace tormalin::faxd_test
