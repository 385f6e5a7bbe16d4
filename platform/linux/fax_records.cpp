/*
 * Turns messages from the fax service into the platform's ANSI records for a device status, a job
 * and a port. Each filler clears its record, copies numbers directly and passes strings through
 * the StringPool. Under PackRecords a filler runs twice, first to measure and then to store, so it
 * must put the same strings both times or the second pass would overrun the measured block.
 */
#include "platform/linux/fax_records.h"

#include <string>

namespace tormalin::platform::fax {

namespace sk = faxwire::status_key;
namespace jf = faxwire::job_field;
namespace pf = faxwire::port_field;

// A field the message lacks becomes 0 or a null pointer, while one present but empty yields a
// pointer to a lone NUL. String pointers are also null throughout the measuring pass, so they
// can't be used here to test for presence.
void FillDeviceStatus(FAX_DEVICE_STATUSA* status, const faxwire::Message& snapshot, StringPool& pool) {
  *status = FAX_DEVICE_STATUSA{};
  status->SizeOfStruct = sizeof(FAX_DEVICE_STATUSA);
  status->CallerId = pool.PutField(snapshot, sk::CallerId);
  status->Csid = pool.PutField(snapshot, sk::Csid);
  status->CurrentPage = snapshot.Number32(sk::CurrentPage);
  status->DeviceId = snapshot.Number32(sk::DeviceId);
  status->DeviceName = pool.PutField(snapshot, sk::DeviceName);
  status->DocumentName = pool.PutField(snapshot, sk::DocumentName);
  status->JobType = snapshot.Number32(sk::JobType);
  status->PhoneNumber = pool.PutField(snapshot, sk::PhoneNumber);
  status->RoutingString = pool.PutField(snapshot, sk::RoutingString);
  status->SenderName = pool.PutField(snapshot, sk::SenderName);
  status->RecipientName = pool.PutField(snapshot, sk::RecipientName);
  status->Size = snapshot.Number32(sk::Size);
  // Read with Number, since Number32 would drop the high half: 0x01DA000000000005 splits into high
  // 0x01DA0000 and low 5.
  status->StartTime = FileTimeFrom(snapshot.Number(sk::StartTime));
  status->Status = snapshot.Number32(sk::Status);
  status->StatusString = nullptr;  // the platform leaves it empty
  status->SubmittedTime = FileTimeFrom(snapshot.Number(sk::SubmittedTime));
  status->TotalPages = snapshot.Number32(sk::TotalPages);
  status->Tsid = pool.PutField(snapshot, sk::Tsid);
  status->UserName = pool.PutField(snapshot, sk::UserName);
}

// The index isn't checked against the list's length; the caller must keep it in range.
void FillJobEntry(FAX_JOB_ENTRYA* entry, const faxwire::Message& list, std::size_t index, StringPool& pool) {
  *entry = FAX_JOB_ENTRYA{};
  auto key = [&](const char* field) { return faxwire::JobKey(index, field); };
  entry->SizeOfStruct = sizeof(FAX_JOB_ENTRYA);
  entry->JobId = list.Number32(key(jf::Id));
  entry->UserName = pool.PutField(list, key(jf::User));
  entry->JobType = list.Number32(key(jf::Type));
  entry->QueueStatus = list.Number32(key(jf::Queue));
  entry->Status = list.Number32(key(jf::Status));
  entry->Size = list.Number32(key(jf::Size));
  entry->PageCount = list.Number32(key(jf::Pages));
  entry->RecipientNumber = pool.PutField(list, key(jf::Number));
  entry->RecipientName = pool.PutField(list, key(jf::Recipient));
  entry->Tsid = pool.PutField(list, key(jf::Tsid));
  entry->SenderName = pool.PutField(list, key(jf::Sender));
  entry->SenderCompany = pool.PutField(list, key(jf::Company));
  entry->SenderDept = pool.PutField(list, key(jf::Dept));
  entry->BillingCode = pool.PutField(list, key(jf::Billing));
  // These three are fixed, not read from the list.
  entry->ScheduleAction = JSA_NOW;
  entry->DeliveryReportType = DRT_NONE;
  entry->DeliveryReportAddress = nullptr;
  entry->DocumentName = pool.PutField(list, key(jf::Document));
}

// Pool space follows the fields present: name "COM1", no tsid and csid "12" take 5 + 0 + 3 = 8
// bytes, and Tsid stays null.
void FillPortInfo(FAX_PORT_INFOA* port, const faxwire::Message& list, std::size_t index, StringPool& pool) {
  *port = FAX_PORT_INFOA{};
  auto key = [&](const char* field) { return faxwire::PortKey(index, field); };
  port->SizeOfStruct = sizeof(FAX_PORT_INFOA);
  port->DeviceId = list.Number32(key(pf::Device));
  port->State = list.Number32(key(pf::State));
  port->Flags = list.Number32(key(pf::Flags));
  port->Rings = list.Number32(key(pf::Rings));
  port->Priority = list.Number32(key(pf::Priority));
  port->DeviceName = pool.PutField(list, key(pf::Name));
  port->Tsid = pool.PutField(list, key(pf::Tsid));
  port->Csid = pool.PutField(list, key(pf::Csid));
}

}  // namespace tormalin::platform::fax
