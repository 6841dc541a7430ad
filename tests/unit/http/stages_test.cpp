// Stage, hook and protocol registries: registration rules and the runner's stop semantics.
#include <gtest/gtest.h>

#include <vector>

#include "http/stages.h"

namespace {

// Each callback pushes its own number here, so a test reads both which callbacks ran and their
// order; it is cleared in SetUp and before each stage in the loops.
std::vector<int> calls;

// The three callbacks return Stop, Continue and Failed in turn, so a test can tell from the
// verdict of execute which one it came from.
Verdict first_refuses_run(void*, ClientConnection*, Filebuf*) {
    calls.push_back(1);
    return Verdict::Stop;
}
Verdict second_passes_run(void*, ClientConnection*, Filebuf*) {
    calls.push_back(2);
    return Verdict::Continue;
}
Verdict third_fails_run(void*, ClientConnection*, Filebuf*) {
    calls.push_back(3);
    return Verdict::Failed;
}

/// Records the number its object holds.
Verdict numbered_run(void* self, ClientConnection*, Filebuf*) {
    // self is the Processor's object pointer, cast to int*, so an entry using this must be
    // registered with the address of an int.
    calls.push_back(*static_cast<int*>(self));
    return Verdict::Continue;
}

// These entries pass nullptr as their object because their run functions ignore self.
const Processor first_refuses{"first", first_refuses_run, nullptr};
const Processor second_passes{"second", second_passes_run, nullptr};
const Processor third_fails{"third", third_fails_run, nullptr};

Verdict hook_done(void*, void*, void*) {
    calls.push_back(10);
    return Verdict::Stop;
}
Verdict hook_other(void*, void*, void*) {
    calls.push_back(11);
    return Verdict::Continue;
}
Verdict hook_numbered(void* self, void*, void*) {
    calls.push_back(*static_cast<int*>(self));
    return Verdict::Continue;
}

// Returning 42 lets a test tell a handler's result from the -1 of execute when no handler matches.
int http_handler(ClientConnection*) {
    return 42;
}

// Each test gets a fresh Processors registry, and SetUp empties the shared calls vector.
class StagesTest : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    Processors registry;
};

TEST_F(StagesTest, CallbackIsRegisteredOnceWhateverTheStage) {
    EXPECT_TRUE(registry.add(first_refuses, Stage::RequestCheck));
    // A callback already registered is refused for every stage, and the refused stage stays empty;
    // only after remove can it be added again elsewhere.
    EXPECT_FALSE(registry.add(first_refuses, Stage::RequestCheck));
    EXPECT_FALSE(registry.add(first_refuses, Stage::ResponseModify));
    EXPECT_EQ(registry.count(Stage::ResponseModify), 0u);
    EXPECT_TRUE(registry.remove(first_refuses));
    EXPECT_FALSE(registry.remove(first_refuses));
    EXPECT_TRUE(registry.add(first_refuses, Stage::ResponseModify));
    // An entry with a null run function is refused.
    EXPECT_FALSE(registry.add({"none", nullptr, nullptr}, Stage::RequestCheck));
}

TEST_F(StagesTest, EachEntryRunsForItsOwnObject) {
    int one = 1, two = 2;
    EXPECT_TRUE(registry.add({"one", numbered_run, &one}, Stage::ResponseFilter));
    EXPECT_TRUE(registry.add({"two", numbered_run, &two}, Stage::ResponseFilter));
    // Entries with the same function but different objects are two registrations, while the same
    // function and object pair is refused even for another stage.
    EXPECT_FALSE(registry.add({"again", numbered_run, &two}, Stage::ServerAnswer));
    // Entries run in registration order, each with its own object: 1, then 2.
    registry.execute(Stage::ResponseFilter, nullptr, nullptr);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(StagesTest, StoppingStagesEndAtFirstOne) {
    for (Stage stage : {Stage::RequestCheck, Stage::RequestModify, Stage::ResponseCheck,
                        Stage::BufferCheck, Stage::Authentication, Stage::RouteCheck,
                        Stage::CacheLookup, Stage::ResponseFilter, Stage::ResponseType}) {
        Processors stages;
        stages.add(second_passes, stage);
        // Registered as 2, 1, 3: execute stops at the first Stop, so third_fails never runs and
        // the verdict is Stop.
        stages.add(first_refuses, stage);
        stages.add(third_fails, stage);
        calls.clear();
        EXPECT_EQ(stages.execute(stage, nullptr, nullptr), Verdict::Stop);
        EXPECT_EQ(calls, (std::vector<int>{2, 1})) << static_cast<int>(stage);
    }
}

TEST_F(StagesTest, ModifyAndHeaderStagesRunEveryCallback) {
    for (Stage stage :
         {Stage::ResponseModify, Stage::RequestHeader, Stage::ResponseHeader, Stage::Classify,
          Stage::RequestFilter, Stage::ServerUnreachable, Stage::ServerAnswer, Stage::RequestOut}) {
        Processors stages;
        stages.add(first_refuses, stage);
        stages.add(third_fails, stage);
        calls.clear();
        // In these stages every entry runs even after a Stop, and execute returns the verdict of
        // the last one.
        EXPECT_EQ(stages.execute(stage, nullptr, nullptr), Verdict::Failed) << "the last one run";
        EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    }
}

TEST_F(StagesTest, EmptyStageReturnsZeroAndOtherStagesDoNotRun) {
    registry.add(first_refuses, Stage::ResponseCheck);
    // An empty stage returns Continue, and an entry registered for another stage is not run.
    EXPECT_EQ(registry.execute(Stage::RequestCheck, nullptr, nullptr), Verdict::Continue);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StagesTest, HooksStopAtFirstOne) {
    Hooks registry_hooks;
    // An empty hook point returns Continue.
    EXPECT_EQ(registry_hooks.execute(HookPoint::PreSend, nullptr, nullptr), Verdict::Continue);
    const Hook done{"done", hook_done, nullptr};
    int twelve = 12;
    EXPECT_TRUE(
        registry_hooks.add({"twelve", hook_numbered, &twelve}, HookPoint::PreResponseModify));
    EXPECT_TRUE(registry_hooks.add({"other", hook_other, nullptr}, HookPoint::PreResponseModify));
    EXPECT_TRUE(registry_hooks.add(done, HookPoint::PreResponseModify));
    // A hook already registered for one point is refused for another.
    EXPECT_FALSE(registry_hooks.add(done, HookPoint::Configure));
    EXPECT_EQ(registry_hooks.execute(HookPoint::PreResponseModify, nullptr, nullptr),
              Verdict::Stop);
    // Hooks run in registration order, 12 then 11 then 10, and the Stop of the last one is
    // returned.
    EXPECT_EQ(calls, (std::vector<int>{12, 11, 10}));
}

TEST_F(StagesTest, ProtocolsMatchSchemeExactly) {
    Protocols registry_protocols;
    EXPECT_EQ(registry_protocols.execute("http", nullptr), -1);
    EXPECT_EQ(registry_protocols.add(http_handler, "http"), 1);
    // add returns 1 on success and 0 when the handler already serves another scheme.
    EXPECT_EQ(registry_protocols.add(http_handler, "gopher"), 0);
    EXPECT_EQ(registry_protocols.execute("http", nullptr), 42);
    // A scheme must match exactly: a different case or a prefix finds no handler and gives -1.
    EXPECT_EQ(registry_protocols.execute("HTTP", nullptr), -1);
    EXPECT_EQ(registry_protocols.execute("htt", nullptr), -1);
    EXPECT_EQ(registry_protocols.remove(http_handler), 1);
    EXPECT_EQ(registry_protocols.execute("http", nullptr), -1);
}

TEST_F(StagesTest, ProcessWideRegistriesStartEmpty) {
    // The other tests in this file use local registries, so the process-wide hooks() and
    // protocols() must still be empty here.
    EXPECT_EQ(hooks().execute(HookPoint::PreSend, nullptr, nullptr), Verdict::Continue);
    EXPECT_EQ(protocols().execute("http", nullptr), -1);
}

}  // namespace
