// The protocol between the fax client (the platform library) and the fax
// service tormalin-faxd, over a Unix-domain stream socket. Both sides include
// this header and nothing else of the other, so a request, field or key
// renamed here breaks the build on both sides.
//
// A frame is a 4-byte little-endian length, then that many bytes of text:
// "key=value" lines (message.h). Requests carry op=<request> and req=<n>,
// chosen by the client; any number of them may be in flight on one
// connection, and the service answers each with op=reply and the same req,
// in whatever order they finish: ok=1, or ok=0 with error=<code> (a platform
// error code) and text=<why>, for people; a refused submission also names
// its kind, refusal=<kind> (job_log_format.h's words). A client that sent
// op=subscribe also receives op=event frames, in the order the service
// posted them: the event fields and the device's status as of that event
// (keys "s.<field>"). The service answers a submission before it sends the
// job's first event, on the same stream.
#pragma once

#include "faxwire/frames.h"
#include "faxwire/job_log_format.h"
#include "faxwire/message.h"
#include "faxwire/protocol.h"
