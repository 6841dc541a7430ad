// Texts of the thread, timer and signal messages.
#pragma once

namespace timers_texts {
// Each pthread text below takes the failing call's error number, that error's text and the name of
// the calling function, in that order; kStackSize also takes the requested stack size as a long.
inline constexpr const char* kAttrInit =
    "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to initialize thread";
inline constexpr const char* kAttrInitInternal =
    "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to inititalise thread";
inline constexpr const char* kStackSize =
    "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %ld";
inline constexpr const char* kDetach =
    "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread";
inline constexpr const char* kCreate =
    "[system: pthread_create:%d:%s], in %s, failed to create thread";
inline constexpr const char* kIncreaseMaxThreads = "increase MAXTHREADS: %d maybe inadequate";
// timers_add logs this at debug level with the new timer's id.
inline constexpr const char* kAddedTimer = "added timer %d";
// The texts from here on have no format arguments and are logged as they stand.
inline constexpr const char* kHup = "Received HUP Signal for cleaning cache and closing all FDs";
inline constexpr const char* kFdFailure =
    "failure opening file descriptor, attempting to free resources";
inline constexpr const char* kTerm = "Received TERM Signal to EXIT";
inline constexpr const char* kUsr1 = "Recieved Signal for Log Rotation";
inline constexpr const char* kUsr2 = "Received Test Signal for USR2";
inline constexpr const char* kIot = "Received Signal for IOT trap ";
inline constexpr const char* kSegv = "Received Signal for Segmentation violation";
inline constexpr const char* kTermination = "Received Signal for Termination";
}  // namespace timers_texts
