#pragma once
// The main thread. The platform owns a main run loop, and the main queue runs
// on it. Two ways to have one:
//  - Default: on first use of the main queue or main run loop, the platform
//    starts a thread of its own named "main" that runs the main loop for ever.
//  - A host with a thread of its own calls adoptCurrentThreadAsMainThread()
//    on it before anything uses the main queue, then runs the loop itself:
//        platform::adoptCurrentThreadAsMainThread();
//        ... start the application ...
//        platform::RunLoop::main()->run();

namespace platform {

/// Makes the calling thread the main thread. False (and no change) when a
/// main thread exists already.
bool adoptCurrentThreadAsMainThread();

/// True on the main thread.
bool isMainThread();

}  // namespace platform
