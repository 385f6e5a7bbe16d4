#include "platform/linux/fax_records.h"

#include <string>

namespace tormalin::platform::fax {

namespace sk = faxwire::status_key;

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
  status->StartTime = FileTimeFrom(snapshot.Number(sk::StartTime));
  status->Status = snapshot.Number32(sk::Status);
  status->StatusString = nullptr;  // the platform leaves it empty
  status->SubmittedTime = FileTimeFrom(snapshot.Number(sk::SubmittedTime));
  status->TotalPages = snapshot.Number32(sk::TotalPages);
  status->Tsid = pool.PutField(snapshot, sk::Tsid);
  status->UserName = pool.PutField(snapshot, sk::UserName);
}

void FillJobEntry(FAX_JOB_ENTRYA* entry, const faxwire::Message& list, const std::string& prefix,
                  StringPool& pool) {
  *entry = FAX_JOB_ENTRYA{};
  auto key = [&](const char* name) { return prefix + name; };
  entry->SizeOfStruct = sizeof(FAX_JOB_ENTRYA);
  entry->JobId = list.Number32(key("id"));
  entry->UserName = pool.PutField(list, key("user"));
  entry->JobType = list.Number32(key("type"));
  entry->QueueStatus = list.Number32(key("queue"));
  entry->Status = list.Number32(key("status"));
  entry->Size = list.Number32(key("size"));
  entry->PageCount = list.Number32(key("pages"));
  entry->RecipientNumber = pool.PutField(list, key("number"));
  entry->RecipientName = pool.PutField(list, key("recipient"));
  entry->Tsid = pool.PutField(list, key("tsid"));
  entry->SenderName = pool.PutField(list, key("sender"));
  entry->SenderCompany = pool.PutField(list, key("company"));
  entry->SenderDept = pool.PutField(list, key("dept"));
  entry->BillingCode = pool.PutField(list, key("billing"));
  entry->ScheduleAction = JSA_NOW;
  entry->DeliveryReportType = DRT_NONE;
  entry->DeliveryReportAddress = nullptr;
  entry->DocumentName = pool.PutField(list, key("document"));
}

void FillPortInfo(FAX_PORT_INFOA* port, const faxwire::Message& list, const std::string& prefix,
                  StringPool& pool) {
  *port = FAX_PORT_INFOA{};
  auto key = [&](const char* name) { return prefix + name; };
  port->SizeOfStruct = sizeof(FAX_PORT_INFOA);
  port->DeviceId = list.Number32(key("device"));
  port->State = list.Number32(key("state"));
  port->Flags = list.Number32(key("flags"));
  port->Rings = list.Number32(key("rings"));
  port->Priority = list.Number32(key("priority"));
  port->DeviceName = pool.PutField(list, key("name"));
  port->Tsid = pool.PutField(list, key("tsid"));
  port->Csid = pool.PutField(list, key("csid"));
}

}  // namespace tormalin::platform::fax
