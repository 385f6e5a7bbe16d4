// The fax job's progress messages, as the extension writes them into the
// session's status file and the activity log (fax/fax_job.h), and as the
// host reads them back from the activity log (host/activity_log.h): one
// spelling, shared by both. Formats take the platform's wsprintfA syntax
// (FormatBounded); the pieces beside each format are what a reader looks
// for.
//
// Everything here lives in namespace tormalin::fax_message.
#pragma once

namespace tormalin::fax_message {

// The submission starts.
inline constexpr const char* Sending = "Sending document...";

// The service took the job: "Document <PATH> to NUMBER in queue(JobID = N)".
// The path and the number are the request's own and may hold the pieces
// themselves, so a reader takes the path up to the last QueuedTo and the
// number up to the last QueuedJob.
inline constexpr const char* QueuedFormat = "Document <%s> to %s in queue(JobID = %d)";
inline constexpr const char* QueuedStart = "Document <";
inline constexpr const char* QueuedTo = "> to ";
inline constexpr const char* QueuedJob = " in queue(JobID = ";

// FEI_JOB_QUEUED.
inline constexpr const char* JobQueued = "JobId in queue...";

// FEI_DIALING, with the number dialled.
inline constexpr const char* DialingFormat = "Calling fax number: %s...";
inline constexpr const char* DialingStart = "Calling fax number: ";

// FEI_SENDING: "Page P of N is sent...".
inline constexpr const char* PageFormat = "Page %d of %d is sent...";
inline constexpr const char* PageStart = "Page ";
inline constexpr const char* PageOf = " of ";

// FEI_RECEIVING and FEI_BUSY, with the event's number.
inline constexpr const char* StatusFormat = "Status: %ld...";
inline constexpr const char* StatusStart = "Status: ";

// FEI_NO_ANSWER to FEI_FATAL_ERROR, with the event's number: the job failed.
inline constexpr const char* FailedFormat = "No answer(%ld)...";
inline constexpr const char* FailedStart = "No answer(";

// The events that end a job.
inline constexpr const char* Sent = "Document sent successfully!";      // FEI_COMPLETED
inline constexpr const char* Aborting = "Fax aborting!";                // FEI_ABORTING
inline constexpr const char* ModemOff = "Modem turned off!";            // FEI_MODEM_POWERED_OFF
inline constexpr const char* ServiceEnded = "Fax service ended!";      // FEI_FAXSVC_ENDED

// A call that failed: the system's text for the error, then the error and
// the fax code: "<b>Error:</b>&nbspTEXT(0xERROR, FAXCODE)". The text may
// end in a line break.
inline constexpr const char* ErrorFormat = "<b>Error:</b>&nbsp%s(0x%lx, %ld)";
inline constexpr const char* ErrorStart = "<b>Error:</b>&nbsp";
inline constexpr const char* ErrorCodes = "(0x";

// The request is over; the last message of a session.
inline constexpr const char* Bye = "Bye from faxserver";

}  // namespace tormalin::fax_message
