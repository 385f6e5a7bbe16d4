// A virtual Class 1 fax modem on a pseudo-terminal, for testing programs
// that drive a fax modem (EIA/TIA-578 Class 1, ITU-T T.31) over a serial
// device.
//
// Each modem is SpanDSP's T.31 emulation behind a pty: the slave side is
// put in raw mode and reached through a symlink (say /tmp/x/ttyFAX0), so a
// program opens it as it would open /dev/ttyACM0. Bytes from the program go
// to T.31's AT interpreter; what T.31 answers goes back to the program.
// Audio runs in real time (160 samples every 20 ms, paced to absolute
// deadlines), because a Class 1 program's timing is wall-clock.
//
// The telephone line behind a modem is scripted per dialled number: a
// SpanDSP fax terminal that answers and receives (filing what it gets),
// busy, no answer, no dial tone, a voice that never sends fax tones, a
// receiver whose line goes dead in the middle of a page, or - with a pair -
// the other modem of the pair. A fax terminal can also call in and send a
// document: the modem rings (RING every few seconds) until the program
// answers with ATA, or by itself after ATS0=n rings.
//
// Flow control, as far as a pty carries it:
//   - Program to modem: the modem reads from the pty only while T.31 has
//     room for page data, so the pty's own buffer fills and the program's
//     writes block: that holds for any program, whatever it set. In XON/XOFF
//     mode (the default, and AT&K4 / AT+IFC=1,1) the modem also sends XOFF
//     (DC3) when T.31's buffer passes its high mark and XON (DC1) when it
//     drains, which a program with IXON set obeys through its tty driver.
//     A pty has no RTS or CTS lines: in RTS/CTS mode (AT&K3 / AT+IFC=2,2)
//     the modem sends no XON/XOFF and relies on the blocked writes alone,
//     which is what a program waiting on CTS sees. AT&K0 / AT+IFC=0,0: no
//     XON/XOFF either.
//   - Modem to program: XOFF / XON from the program (sent by hand, or by its
//     tty driver with IXOFF) pause and resume the modem's output whenever
//     the modem is not taking page data or an HDLC frame; output the
//     program does not read waits in the modem, it is never dropped while
//     the port is open.
// A pty has no DTR line either: setting the port's speed to 0 (B0, "drop
// DTR") hangs up a call as AT&D2 does, and the program closing the port
// hangs up and resets the modem to its power-on state (AT&D3).
//
// State record in SpanDSP's shape: Init, Start (the run thread) or Run (on
// the caller's thread), Release. The other calls may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tormalin::vmodem {

// What answers a dialled number, or what calls in.
enum class FarEndKind {
  FaxReceive,  // a fax terminal answers and receives; the fax is filed in the inbox
  FaxSend,     // a fax terminal calls in and sends a document (incoming calls only)
  Busy,        // BUSY
  NoAnswer,    // rings; NO ANSWER once the modem's S7 (or after=) has passed
  NoDialTone,  // NO DIALTONE
  Voice,       // answers, then silence or a speech-like signal, never a fax tone
  Peer,        // the other modem of a pair: it rings until its program answers (or the
               // dialling modem's S7 passes: NO ANSWER); BUSY when it is in a call,
               // silent, or no program has it open
};
const char* FarEndKindName(FarEndKind kind);

struct FarEnd {
  FarEndKind kind = FarEndKind::FaxReceive;
  std::string document;        // FaxSend: the TIFF to send
  double answer_after = 2;     // FaxReceive, Voice: seconds of ringing before the answer
  double after = 0;            // Busy, NoDialTone: seconds before the result (0: 1 s);
                               // NoAnswer: seconds of ringing (0: the modem's S7)
  int drop_after_pages = -1;   // FaxReceive, FaxSend: >= 0, the line goes dead 2 s into
                               // the image data of page N+1 (audio cut both ways)
  bool speech = false;         // Voice: a speech-like signal instead of silence
  std::string station_id;      // the far terminal's identifier (CSI/TSI); empty: the number
  std::string caller;          // calling in (FaxSend, Voice): the caller ID shown with the first RING
};

// Text forms, as the program's options take them:
//   KIND[:ARG][,key=value]...
//   fax-receive[,answer-after=S][,drop-after=N][,station=ID]
//   fax-send:FILE[,caller=NUMBER][,drop-after=N][,station=ID]
//   busy[,after=S]   no-answer[,after=S]   no-dialtone[,after=S]
//   voice[:silence|:speech][,answer-after=S][,caller=NUMBER]
//   peer
// false with the reason in *error when the text does not parse.
bool ParseFarEnd(const std::string& text, FarEnd* far_end, std::string* error);

// A dialled number as the script matches it: the digits, '+', '*' and '#'
// of the dial string, without dial modifiers (T, P, W, commas, spaces).
std::string DialledDigits(const std::string& dial_string);

struct NumberRoute {
  std::string number;  // as DialledDigits gives it
  FarEnd far_end;
};

enum class FlowControl { XonXoff, RtsCts, None };

struct Options {
  std::string path;       // symlink to the first modem's pty slave; required
  std::string pair_path;  // non-empty: a second modem, joined to the first by a line
  std::vector<NumberRoute> numbers;
  // Numbers not listed. With a pair, an unlisted number rings the other
  // modem unless default_set says this record holds the answer.
  FarEnd default_far_end;
  bool default_set = false;
  std::string inbox;               // where FaxReceive files what it gets; empty: received and forgotten
  std::string own_number[2] = {"5550001", "5550002"};  // caller ID each modem gives the other
  FlowControl flow = FlowControl::XonXoff;  // at power-on; AT&K and AT+IFC change it
  double ring_interval = 6;        // seconds between RINGs of an incoming call
  double ring_give_up = 60;        // an unanswered incoming call stops after this
  double hangup_after = 1;         // seconds between the far end hanging up and NO CARRIER
  // Pair: the line's delay each way. A modem hears the end of the other's
  // carrier this much later, as on a real call; with none at all, a
  // program that answers at once can start its reply before the other
  // side's modem has reported the end of its own transmission.
  double line_delay_ms = 50;
  double line_noise_dbm0 = 0;      // pair: white noise on the line (e.g. -45); 0: none
  bool line_alaw = false;          // pair: the line passes audio through G.711 A-law
  // A modem that goes silent: after this many AT command lines (0: never),
  // or at the first command line containing silent_on (empty: never). It
  // then reads and drops everything and answers nothing; after
  // silent_seconds (0: only by SetSilent) it comes back reset to its
  // power-on state, the call (if any) dropped.
  int silent_after_commands = 0;
  std::string silent_on;
  double silent_seconds = 0;
  bool trace = false;      // AT traffic and call events on stderr, "[A]"/"[B]" first
  bool spandsp_log = false;  // SpanDSP's own T.31 and T.30 logs on stderr
};

// One call as it ended, newest last.
struct CallRecord {
  int port = 0;             // 0: the first modem, 1: the pair's second
  bool incoming = false;    // the modem was called (RING), rather than dialled
  std::string number;       // dialled digits, or the caller ID of an incoming call
  FarEndKind kind = FarEndKind::FaxReceive;
  std::string outcome;      // in words: "completed", "busy", "no answer", "line cut in page 2"...
  std::string ended;        // what ended it: "the program hung up", "the program closed the port",
                            // "DTR dropped", "the far end hung up", "busy"...
  int t30_code = -1;        // the far fax terminal's T.30 completion code; -1: none
  int pages = 0;            // pages the far fax terminal received or had confirmed
  std::string remote_id;    // the identifier the program's side gave (TSI or CSI)
  // As the far fax terminal last set up for pages (the DCS it got or sent):
  // the bit rate, ECM, and the vertical resolution in lines per metre
  // (3850 standard, 7700 fine); 0 when no pages were set up.
  int bit_rate = 0;
  bool ecm = false;
  int y_resolution = 0;
  std::string file;         // FaxReceive: the TIFF filed in the inbox (empty: nothing arrived)
};

struct Modem;

// Opens the pty(s) and makes the symlink(s); nullptr with the reason in
// *error (the option or file at fault named).
Modem* Init(const Options& options, std::string* error);
// Starts the run thread. Run does the same on the caller's thread until
// Stop (from another thread or a signal handler: it only sets a flag and
// writes to a pipe).
bool Start(Modem* modem, std::string* error);
void Run(Modem* modem);
void Stop(Modem* modem);
// Stops the thread, hangs up, removes the symlink(s) and frees the record.
void Release(Modem* modem);

// A call coming in on a modem (0 or 1) from the given far end (FaxSend, or
// Voice to ring with a voice caller). It rings at once, unless the modem is
// in a call or silent, which lets it pass unheard. false for a port the
// record does not have, or a far end that cannot call.
bool CallIn(Modem* modem, int port, const FarEnd& caller);
// Calls in once the port is next opened by a program (after delay
// seconds), for the program that starts its receiving side by hand.
void CallInWhenOpened(Modem* modem, int port, const FarEnd& caller, double delay);
void SetSilent(Modem* modem, int port, bool silent);

std::vector<CallRecord> Calls(Modem* modem);
// Waits until at least count calls have ended; false after timeout_seconds.
bool WaitForCalls(Modem* modem, std::size_t count, double timeout_seconds);
// The pty slave's own name (/dev/pts/N) behind a modem's symlink.
std::string SlaveName(Modem* modem, int port);

}  // namespace tormalin::vmodem
