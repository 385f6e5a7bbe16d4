// The fax client API: the calls, records and constants through which a
// program submits faxes to the local fax service and follows its events.
//
// No toolchain here ships these declarations, so they are our own, for both
// builds. On 32-bit Windows the records have the platform's exact layout
// (checked below) and the calls bind to winfax.dll through the import library
// made from platform/winfax.def. On Linux the calls are implemented by the
// platform library (platform/linux/fax_client*.cpp), which talks to the
// fax service tormalin-faxd over a Unix-domain socket:
//
//   - The socket path is taken from the environment variable
//     TORMALIN_FAXD_SOCKET at FaxConnectFaxServerA; without it the default is
//     the service's --socket default, faxwire::DefaultSocketPath
//     ($XDG_RUNTIME_DIR/tormalin-faxd.sock when that is set; see
//     faxwire/data_folders.h).
//   - FaxConnectFaxServerA fails with ERROR_NOT_READY when nothing listens
//     there.
//   - Events of every job of the service reach every connected client's
//     queue, each with its JobId and DeviceId; device events carry JobId
//     0xFFFFFFFF. When the connection is lost (service stopped or killed),
//     every queue bound to it receives FEI_FAXSVC_ENDED (JobId 0xFFFFFFFF)
//     exactly once, then nothing more.
//   - Each event carries the device's status as of that event. FaxOpenPort
//     takes the status of the device's latest event posted to the queue and
//     FaxGetDeviceStatusA answers from it (a device with no event yet is asked
//     of the service). After an event whose status a receiver reads (dialing,
//     sending, the failures, idle, powered on), the client posts that line's
//     next event only once a port of the line was opened, or after 200 ms,
//     so a program that reads the status right after taking each event sees
//     that event's page numbers however fast the line runs. The queue
//     (device 0, in FEI_JOB_QUEUED) shows the same status to every job.
//   - Every record that a call hands out (FaxCompleteJobParamsA,
//     FaxGetDeviceStatusA, FaxEnumJobsA, FaxGetJobA, FaxEnumPortsA) is one
//     allocation holding its strings too, released by one FaxFreeBuffer.
//     FaxFreeBuffer never changes the thread's last error.
//   - All calls are safe to make from many threads on one server handle.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win32.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Event ids (FAX_EVENT.EventId) ----
#define FEI_DIALING            1
#define FEI_SENDING            2
#define FEI_RECEIVING          3
#define FEI_COMPLETED          4
#define FEI_BUSY               5
#define FEI_NO_ANSWER          6
#define FEI_BAD_ADDRESS        7
#define FEI_NO_DIAL_TONE       8
#define FEI_DISCONNECTED       9
#define FEI_FATAL_ERROR        10
#define FEI_NOT_FAX_CALL       11
#define FEI_CALL_DELAYED       12
#define FEI_CALL_BLACKLISTED   13
#define FEI_RINGING            14
#define FEI_ABORTING           15
#define FEI_ROUTING            16
#define FEI_MODEM_POWERED_ON   17
#define FEI_MODEM_POWERED_OFF  18
#define FEI_IDLE               19
#define FEI_FAXSVC_ENDED       20
#define FEI_ANSWERED           21
#define FEI_JOB_QUEUED         22
#define FEI_DELETED            23
#define FEI_INITIALIZING       24
#define FEI_LINE_UNAVAILABLE   25
#define FEI_HANDLED            26
#define FEI_FAXSVC_STARTED     27
#define FEI_NEVENTS            FEI_FAXSVC_STARTED

// ---- Device / port status (FAX_DEVICE_STATUS.Status, FAX_PORT_INFO.State) ----
#define FPS_DIALING           0x20000001
#define FPS_SENDING           0x20000002
#define FPS_RECEIVING         0x20000004
#define FPS_COMPLETED         0x20000008
#define FPS_HANDLED           0x20000010
#define FPS_UNAVAILABLE       0x20000020
#define FPS_BUSY              0x20000040
#define FPS_NO_ANSWER         0x20000080
#define FPS_BAD_ADDRESS       0x20000100
#define FPS_NO_DIAL_TONE      0x20000200
#define FPS_DISCONNECTED      0x20000400
#define FPS_FATAL_ERROR       0x20000800
#define FPS_NOT_FAX_CALL      0x20001000
#define FPS_CALL_DELAYED      0x20002000
#define FPS_CALL_BLACKLISTED  0x20004000
#define FPS_INITIALIZING      0x20008000
#define FPS_OFFLINE           0x20010000
#define FPS_RINGING           0x20020000
#define FPS_AVAILABLE         0x20100000
#define FPS_ABORTING          0x20200000
#define FPS_ROUTING           0x20400000
#define FPS_ANSWERED          0x20800000

// ---- FaxOpenPort flags ----
#define PORT_OPEN_QUERY   0x00000001
#define PORT_OPEN_MODIFY  0x00000002

// ---- Port flags (FAX_PORT_INFO.Flags) ----
#define FPF_RECEIVE  0x00000001
#define FPF_SEND     0x00000002
#define FPF_VIRTUAL  0x00000004

// ---- Schedule actions (FAX_JOB_PARAM.ScheduleAction) ----
#define JSA_NOW              0
#define JSA_SPECIFIC_TIME    1
#define JSA_DISCOUNT_PERIOD  2

// ---- Delivery reports ----
#define DRT_NONE   0x00000000
#define DRT_EMAIL  0x00000001
#define DRT_INBOX  0x00000002

// ---- Job types ----
#define JT_UNKNOWN       0
#define JT_SEND          1
#define JT_RECEIVE       2
#define JT_ROUTING       3
#define JT_FAIL_RECEIVE  4

// ---- Queue status bits (FAX_JOB_ENTRY.QueueStatus) ----
#define JS_PENDING           0x00000000
#define JS_INPROGRESS        0x00000001
#define JS_DELETING          0x00000002
#define JS_FAILED            0x00000004
#define JS_PAUSED            0x00000008
#define JS_NOLINE            0x00000010
#define JS_RETRYING          0x00000020
#define JS_RETRIES_EXCEEDED  0x00000040

// ---- FaxSetJobA commands ----
#define JC_UNKNOWN  0
#define JC_DELETE   1
#define JC_PAUSE    2
#define JC_RESUME   3

// ---- Records, fields in the platform's order ----

typedef struct _FAX_JOB_PARAMA {
  DWORD SizeOfStruct;
  LPCSTR RecipientNumber;
  LPCSTR RecipientName;
  LPCSTR Tsid;
  LPCSTR SenderName;
  LPCSTR SenderCompany;
  LPCSTR SenderDept;
  LPCSTR BillingCode;
  DWORD ScheduleAction;
  SYSTEMTIME ScheduleTime;
  DWORD DeliveryReportType;
  LPCSTR DeliveryReportAddress;
  LPCSTR DocumentName;
  DWORD CallHandle;  // a telephony call handle; must be 0
  ULONG_PTR Reserved[3];
} FAX_JOB_PARAMA, *PFAX_JOB_PARAMA;

typedef struct _FAX_COVERPAGE_INFOA {
  DWORD SizeOfStruct;
  LPCSTR CoverPageName;
  BOOL UseServerCoverPage;
  LPCSTR RecName;
  LPCSTR RecFaxNumber;
  LPCSTR RecCompany;
  LPCSTR RecStreetAddress;
  LPCSTR RecCity;
  LPCSTR RecState;
  LPCSTR RecZip;
  LPCSTR RecCountry;
  LPCSTR RecTitle;
  LPCSTR RecDepartment;
  LPCSTR RecOfficeLocation;
  LPCSTR RecHomePhone;
  LPCSTR RecOfficePhone;
  LPCSTR SdrName;
  LPCSTR SdrFaxNumber;
  LPCSTR SdrCompany;
  LPCSTR SdrAddress;
  LPCSTR SdrTitle;
  LPCSTR SdrDepartment;
  LPCSTR SdrOfficeLocation;
  LPCSTR SdrHomePhone;
  LPCSTR SdrOfficePhone;
  LPCSTR Note;
  LPCSTR Subject;
  SYSTEMTIME TimeSent;
  DWORD PageCount;
} FAX_COVERPAGE_INFOA, *PFAX_COVERPAGE_INFOA;

typedef struct _FAX_EVENTA {
  DWORD SizeOfStruct;
  FILETIME TimeStamp;
  DWORD DeviceId;
  DWORD EventId;
  DWORD JobId;  // 0xFFFFFFFF: an event of the device or the service, no job
} FAX_EVENTA, *PFAX_EVENTA;

typedef struct _FAX_DEVICE_STATUSA {
  DWORD SizeOfStruct;
  LPCSTR CallerId;
  LPCSTR Csid;
  DWORD CurrentPage;  // 1-based
  DWORD DeviceId;
  LPCSTR DeviceName;
  LPCSTR DocumentName;
  DWORD JobType;
  LPCSTR PhoneNumber;
  LPCSTR RoutingString;
  LPCSTR SenderName;
  LPCSTR RecipientName;
  DWORD Size;
  FILETIME StartTime;
  DWORD Status;
  LPCSTR StatusString;
  FILETIME SubmittedTime;
  DWORD TotalPages;
  LPCSTR Tsid;
  LPCSTR UserName;
} FAX_DEVICE_STATUSA, *PFAX_DEVICE_STATUSA;

typedef struct _FAX_JOB_ENTRYA {
  DWORD SizeOfStruct;
  DWORD JobId;
  LPCSTR UserName;
  DWORD JobType;
  DWORD QueueStatus;
  DWORD Status;
  DWORD Size;
  DWORD PageCount;
  LPCSTR RecipientNumber;
  LPCSTR RecipientName;
  LPCSTR Tsid;
  LPCSTR SenderName;
  LPCSTR SenderCompany;
  LPCSTR SenderDept;
  LPCSTR BillingCode;
  DWORD ScheduleAction;
  SYSTEMTIME ScheduleTime;
  DWORD DeliveryReportType;
  LPCSTR DeliveryReportAddress;
  LPCSTR DocumentName;
} FAX_JOB_ENTRYA, *PFAX_JOB_ENTRYA;

typedef struct _FAX_PORT_INFOA {
  DWORD SizeOfStruct;
  DWORD DeviceId;
  DWORD State;
  DWORD Flags;
  DWORD Rings;
  DWORD Priority;
  LPCSTR DeviceName;
  LPCSTR Tsid;
  LPCSTR Csid;
} FAX_PORT_INFOA, *PFAX_PORT_INFOA;

// The unsuffixed names: this system is ANSI throughout.
typedef FAX_JOB_PARAMA FAX_JOB_PARAM;
typedef PFAX_JOB_PARAMA PFAX_JOB_PARAM;
typedef FAX_COVERPAGE_INFOA FAX_COVERPAGE_INFO;
typedef PFAX_COVERPAGE_INFOA PFAX_COVERPAGE_INFO;
typedef FAX_EVENTA FAX_EVENT;
typedef PFAX_EVENTA PFAX_EVENT;
typedef FAX_DEVICE_STATUSA FAX_DEVICE_STATUS;
typedef PFAX_DEVICE_STATUSA PFAX_DEVICE_STATUS;
typedef FAX_JOB_ENTRYA FAX_JOB_ENTRY;
typedef PFAX_JOB_ENTRYA PFAX_JOB_ENTRY;
typedef FAX_PORT_INFOA FAX_PORT_INFO;
typedef PFAX_PORT_INFOA PFAX_PORT_INFO;

// ---- Calls ----

BOOL WINAPI FaxConnectFaxServerA(LPCSTR MachineName, HANDLE* FaxHandle);
BOOL WINAPI FaxClose(HANDLE FaxHandle);
BOOL WINAPI FaxInitializeEventQueue(HANDLE FaxHandle, HANDLE CompletionPort,
                                    ULONG_PTR CompletionKey, HWND hWnd, UINT MessageStart);
BOOL WINAPI FaxCompleteJobParamsA(PFAX_JOB_PARAMA* JobParams,
                                  PFAX_COVERPAGE_INFOA* CoverpageInfo);
BOOL WINAPI FaxSendDocumentA(HANDLE FaxHandle, LPCSTR FileName, PFAX_JOB_PARAMA JobParams,
                             const FAX_COVERPAGE_INFOA* CoverpageInfo, LPDWORD FaxJobId);
void WINAPI FaxFreeBuffer(LPVOID Buffer);
BOOL WINAPI FaxOpenPort(HANDLE FaxHandle, DWORD DeviceId, DWORD Flags, HANDLE* FaxPortHandle);
BOOL WINAPI FaxGetDeviceStatusA(HANDLE FaxPortHandle, PFAX_DEVICE_STATUSA* DeviceStatus);
BOOL WINAPI FaxAbort(HANDLE FaxHandle, DWORD JobId);
BOOL WINAPI FaxEnumJobsA(HANDLE FaxHandle, PFAX_JOB_ENTRYA* JobEntry, LPDWORD JobsReturned);
BOOL WINAPI FaxGetJobA(HANDLE FaxHandle, DWORD JobId, PFAX_JOB_ENTRYA* JobEntry);
BOOL WINAPI FaxSetJobA(HANDLE FaxHandle, DWORD JobId, DWORD Command,
                       const FAX_JOB_ENTRYA* JobEntry);
BOOL WINAPI FaxEnumPortsA(HANDLE FaxHandle, PFAX_PORT_INFOA* PortInfo, LPDWORD PortsReturned);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace tormalin {
// JobId of events that belong to a device or to the service, not to a job.
inline constexpr DWORD NoFaxJob = 0xFFFFFFFF;
}  // namespace tormalin
#endif

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(FAX_JOB_PARAMA) == 80, "FAX_JOB_PARAMA layout");
static_assert(sizeof(FAX_COVERPAGE_INFOA) == 128, "FAX_COVERPAGE_INFOA layout");
static_assert(sizeof(FAX_EVENTA) == 24, "FAX_EVENT layout");
static_assert(sizeof(FAX_DEVICE_STATUSA) == 88, "FAX_DEVICE_STATUSA layout");
static_assert(sizeof(FAX_JOB_ENTRYA) == 92, "FAX_JOB_ENTRYA layout");
static_assert(sizeof(FAX_PORT_INFOA) == 36, "FAX_PORT_INFOA layout");
#endif
