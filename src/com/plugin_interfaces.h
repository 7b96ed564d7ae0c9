// The plug-in contract: what an external event generator or data generator implements.
//
// A plug-in is an in-process COM server that registers its class under one of the two
// component categories below and gives the interface of its kind. Every method returns an
// HRESULT; the host treats any negative value as failure and looks no further at it.
//
// Memory: the description block and every string passed in belong to the host and live
// during the call only. Each array a plug-in returns through an array pointer is allocated
// with CoTaskMemAlloc and belongs to the host after a successful call; the host frees it
// (for events also each event's item array). After a failed call the host reads and frees
// nothing. Every text array holds a null-terminated string that ends inside the array.
//
// Threads: during a recording one object receives calls from two threads through the same
// interface pointer: the host's thread (lifecycle) and a worker thread (GetEvents, GetData).
// Layouts are those of 64-bit Windows: little-endian, 8-byte pointers, 16-bit characters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/comutils/datetime.h"
#include "platform/com_api.h"
#include "platform/unknown.h"

// {8CADC10B-DE5C-40FE-B841-B0795D2921D5}
constexpr CATID CATID_LumExternalEventGenerators = {
    0x8CADC10B, 0xDE5C, 0x40FE, {0xB8, 0x41, 0xB0, 0x79, 0x5D, 0x29, 0x21, 0xD5}};
// {C43FFA58-6B11-45B8-A197-72E181355DB5}
constexpr CATID CATID_LumExternalDataGenerators = {
    0xC43FFA58, 0x6B11, 0x45B8, {0xA1, 0x97, 0x72, 0xE1, 0x81, 0x35, 0x5D, 0xB5}};
// {54CE98E3-F254-4CDD-BC62-5CC9633A2BE8}
constexpr IID IID_IExternalEventGenerator = {
    0x54CE98E3, 0xF254, 0x4CDD, {0xBC, 0x62, 0x5C, 0xC9, 0x63, 0x3A, 0x2B, 0xE8}};
// {3F35A5D0-FBEB-11E0-A365-C7AB4824019B}
constexpr IID IID_IExternalDataGenerator = {
    0x3F35A5D0, 0xFBEB, 0x11E0, {0xA3, 0x65, 0xC7, 0xAB, 0x48, 0x24, 0x01, 0x9B}};

inline constexpr char16_t kLumEventGeneratorCategoryName[] = u"Lum External Event Generators";
inline constexpr char16_t kLumDataGeneratorCategoryName[] = u"Lum External Data Generators";

constexpr std::size_t kPlgTextLength = 256;      // characters, terminator included
constexpr std::size_t kPlgCommentLength = 2048;  // characters, terminator included

// Status codes of GetStatus.
constexpr std::int32_t kPlgStatusUndefined = 0;
constexpr std::int32_t kPlgStatusNotReady = 1;
constexpr std::int32_t kPlgStatusReady = 2;

// Modes of SetMode.
constexpr std::int32_t kPlgModeConfigure = 0;
constexpr std::int32_t kPlgModeRecord = 1;

// Codes of Notify. kPlgNotifyStop precedes the Stop method; it is also sent for any host
// step without a code of its own.
constexpr std::int32_t kPlgNotifyStop = -1;
constexpr std::int32_t kPlgNotifyNew = 0;
constexpr std::int32_t kPlgNotifyPreStart = 1;
constexpr std::int32_t kPlgNotifyStart = 2;
constexpr std::int32_t kPlgNotifyPostStart = 3;
constexpr std::int32_t kPlgNotifyShowWindow = 4;
constexpr std::int32_t kPlgNotifyHideWindow = 5;
constexpr std::int32_t kPlgNotifyPreStop = 6;
constexpr std::int32_t kPlgNotifyPostStop = 7;
constexpr std::int32_t kPlgNotifyPreClose = 8;
constexpr std::int32_t kPlgNotifyClose = 9;

// The types of the contract: on Windows the SDK's, elsewhere the platform's of the same names.
static_assert(sizeof(LONG) == 4 && alignof(LONG) == 4);
static_assert(sizeof(WCHAR) == 2 && alignof(WCHAR) == 2);
static_assert(sizeof(boolean) == 1);
static_assert(sizeof(HRESULT) == 4);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(void*) == 8);

// The plug-in's description, filled into a zeroed block of the host's.
struct KACPlgDescription {
  WCHAR displayName[kPlgTextLength];
  WCHAR company[kPlgTextLength];
  WCHAR copyright[kPlgTextLength];
  WCHAR version[kPlgTextLength];
};
static_assert(sizeof(KACPlgDescription) == 2048);
static_assert(offsetof(KACPlgDescription, displayName) == 0);
static_assert(offsetof(KACPlgDescription, company) == 512);
static_assert(offsetof(KACPlgDescription, copyright) == 1024);
static_assert(offsetof(KACPlgDescription, version) == 1536);

// One item of an event. Type 0: a plain item; 1: a value for the matched element;
// 2: a value for the element that the matched element's item text names.
struct KACPlgEventItemRecord {
  WCHAR name[kPlgTextLength];
  double value;
  LONG type;
  WCHAR text[kPlgTextLength];
};
static_assert(sizeof(KACPlgEventItemRecord) == 1040);
static_assert(alignof(KACPlgEventItemRecord) == 8);
static_assert(offsetof(KACPlgEventItemRecord, name) == 0);
static_assert(offsetof(KACPlgEventItemRecord, value) == 512);
static_assert(offsetof(KACPlgEventItemRecord, type) == 520);
static_assert(offsetof(KACPlgEventItemRecord, text) == 524);

// One event. Type 0, 1 or 2; time in microseconds since the start of the recording. items is
// an array of itemCount records from CoTaskMemAlloc, or null when itemCount is 0.
struct KACPlgEventRecord {
  LONG type;
  std::int64_t time;
  WCHAR firstName[kPlgTextLength];
  WCHAR secondName[kPlgTextLength];
  WCHAR thirdName[kPlgTextLength];
  LONG itemCount;
  KACPlgEventItemRecord* items;
  WCHAR comment[kPlgCommentLength];
};
static_assert(sizeof(KACPlgEventRecord) == 5664);
static_assert(alignof(KACPlgEventRecord) == 8);
static_assert(offsetof(KACPlgEventRecord, type) == 0);
static_assert(offsetof(KACPlgEventRecord, time) == 8);
static_assert(offsetof(KACPlgEventRecord, firstName) == 16);
static_assert(offsetof(KACPlgEventRecord, secondName) == 528);
static_assert(offsetof(KACPlgEventRecord, thirdName) == 1040);
static_assert(offsetof(KACPlgEventRecord, itemCount) == 1552);
static_assert(offsetof(KACPlgEventRecord, items) == 1560);
static_assert(offsetof(KACPlgEventRecord, comment) == 1568);

// One data channel; sampleRate in samples per second.
struct KACPlgChannelRecord {
  LONG channelId;
  double sampleRate;
  WCHAR firstText[kPlgTextLength];
  WCHAR secondText[kPlgTextLength];
  WCHAR thirdText[kPlgTextLength];
};
static_assert(sizeof(KACPlgChannelRecord) == 1552);
static_assert(alignof(KACPlgChannelRecord) == 8);
static_assert(offsetof(KACPlgChannelRecord, channelId) == 0);
static_assert(offsetof(KACPlgChannelRecord, sampleRate) == 8);
static_assert(offsetof(KACPlgChannelRecord, firstText) == 16);
static_assert(offsetof(KACPlgChannelRecord, secondText) == 528);
static_assert(offsetof(KACPlgChannelRecord, thirdText) == 1040);

// One sample; time in microseconds since the start of the recording.
struct KACPlgDataRecord {
  LONG channelId;
  std::int64_t time;
  double value;
};
static_assert(sizeof(KACPlgDataRecord) == 24);
static_assert(alignof(KACPlgDataRecord) == 8);
static_assert(offsetof(KACPlgDataRecord, channelId) == 0);
static_assert(offsetof(KACPlgDataRecord, time) == 8);
static_assert(offsetof(KACPlgDataRecord, value) == 16);

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The common first part of both interfaces; never requested by itself.
struct IExternalGenerator : IUnknown {
  // Slot 3. [host thread] Fills the zeroed block with the plug-in's texts.
  virtual HRESULT GetInfo(KACPlgDescription* description) = 0;
  // Slot 4. Never called; keeps the later slots in place.
  virtual HRESULT Reserved() = 0;
  // Slot 5. [host thread, any time] *status: kPlgStatus*; read only after success.
  virtual HRESULT GetStatus(LONG* status) = 0;
  // Slot 6. [host thread] kPlgModeRecord before a recording, kPlgModeConfigure before the
  // settings dialog.
  virtual HRESULT SetMode(LONG mode) = 0;
  // Slot 7. [host thread] folder: the plug-in's own data folder.
  virtual HRESULT LoadSettings(LPCWSTR folder) = 0;
  // Slot 8. [host thread, after the settings dialog succeeded]
  virtual HRESULT SaveSettings(LPCWSTR folder) = 0;
  // Slot 9. [host thread, configure mode, after LoadSettings] Failure means cancelled.
  virtual HRESULT ShowSettingsDialog(boolean flag) = 0;
  // Slot 10. [host thread, every lifecycle step] code: kPlgNotify*.
  virtual HRESULT Notify(LONG code) = 0;
  // Slot 11. [host thread, right after a successful Notify(kPlgNotifyStart)]
  virtual HRESULT Start(tagKCIdtDateTime start) = 0;
  // Slot 12. [host thread, right after Notify(kPlgNotifyStop)]
  virtual HRESULT Stop(tagKCIdtDateTime stop) = 0;
};

// Requested from the classes of CATID_LumExternalEventGenerators.
struct IExternalEventGenerator : IExternalGenerator {
  // Slot 13. [worker thread, from PreStart until PostStop, every 300 ms while polling]
  // The events collected since the last call; *complete non-zero once everything of the
  // recording has been delivered. Preset: 0, null, 0.
  virtual HRESULT GetEvents(LONG* count, KACPlgEventRecord** events, boolean* complete) = 0;
};

// Requested from the classes of CATID_LumExternalDataGenerators.
struct IExternalDataGenerator : IExternalGenerator {
  // Slot 13. [host thread, after Notify(kPlgNotifyPreStart) and after Start; whenever the
  // host asks] Preset: 0, null.
  virtual HRESULT GetChannels(LONG* count, KACPlgChannelRecord** channels) = 0;
  // Slot 14. [worker thread, every 300 ms from Start until the transfer is complete]
  // The samples collected since the last call. Preset: 0, null, 0.
  virtual HRESULT GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) = 0;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// An interface is its vtable pointer and nothing else; the slots are checked by a test, as C++
// has no constant for a method's slot.
static_assert(sizeof(IExternalEventGenerator) == sizeof(void*));
static_assert(sizeof(IExternalDataGenerator) == sizeof(void*));
