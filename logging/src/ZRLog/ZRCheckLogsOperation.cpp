/*
 * Runs the shared log manager's check as an operation's work.
 */
#include "trelwick/ZRLog/ZRCheckLogsOperation.h"

#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {

void ZRCheckLogsOperation::main() { ZRLogManager::sharedInstance().checkLogs(); }

}  // namespace trelwick
