/*
 * Runs the shared log manager's setup for its file size check as an operation.
 */
#include "trelwick/ZRLog/setupTimeForCheckFileSizeOperation.h"

#include "trelwick/ZRLog/ZRLogManager.h"

namespace trelwick {

void setupTimeForCheckFileSizeOperation::main() { ZRLogManager::sharedInstance().setupTimeForCheckFileSize(); }

}  // namespace trelwick
