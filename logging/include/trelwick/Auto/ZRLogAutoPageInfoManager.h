#pragma once
// ZRLogAutoPageInfoManager: the periodic cleanup of the automatic tracker's
// page records whose page object has gone.
//
// The log manager starts it once, 8 s after its own creation, from a
// background queue (startCleanUpPageInfos). The cleanup runs on the serial
// queue "com.orsalo.auto.CleanPageInfo", first 30 s after the start, then
// every 30 s; queue and timer live for the process.

namespace trelwick {

class ZRLogAutoPageInfoManager {
 public:
  /// `startCleanUpPageInfos` — calls start unless the stored switch profile
  /// turns the feature switch "closeStartCleanUpPageInfos" off. Any thread.
  static void startCleanUpPageInfos();

  /// `start` — creates the cleanup queue and its timer; later calls do nothing. Any thread.
  static void start();

  /// `doCleanUp` — one cleanup pass, on the cleanup queue: the automatic page
  /// records, pending updates and click times of page objects that are gone
  /// (ZRLogAutoContext::checkWeakPageInfo), then the manual page records
  /// whose page object is gone (ZRLogManualContext::checkWeakPageInfo).
  static void doCleanUp();

  /// Whether start has created the queue and the timer.
  static bool isStarted();

  ZRLogAutoPageInfoManager() = delete;
};

}  // namespace trelwick
