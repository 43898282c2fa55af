// The registry tree through its C++ interface: paths, names, values, and
// saving and loading. No platform calls, so no machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/unicode.h"
#include "platform/kernel/registry.h"

namespace {

// Key path shared by most tests. The setters and createKey create its components on demand, and
// several tests look it up in other letter cases to show that lookups ignore case.
constexpr std::string_view kParameters =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk\\Parameters";

// Builds raw value data from small integers, narrowing each one to a byte, so tests can state
// exact byte contents, embedded zeros included.
std::vector<UCHAR> bytesOf(std::initializer_list<int> values) {
    std::vector<UCHAR> out;
    for (int v : values) out.push_back(UCHAR(v));
    return out;
}

TEST(RegistryTree, StartsWithTheRootAndBothHives) {
    km::Registry registry;
    EXPECT_TRUE(registry.keyExists("\\REGISTRY"));
    // A fresh registry already holds exactly these two hives under the root, listed in this order.
    EXPECT_EQ(registry.subkeyNames("\\REGISTRY"), (std::vector<std::string>{"MACHINE", "USER"}));
    // fullName resolves a path without regard to case and returns the stored spelling of each
    // component, here the upper case the hives were created with.
    EXPECT_EQ(registry.fullName("\\registry\\user"), "\\REGISTRY\\USER");
}

TEST(RegistryTree, CreatesEveryMissingComponentAndKeepsTheCaseAsCreated) {
    km::Registry registry;
    // No component below \REGISTRY\MACHINE exists yet, so this one call has to create each of them
    // in turn.
    ASSERT_EQ(registry.createKey(kParameters), STATUS_SUCCESS);
    EXPECT_TRUE(registry.keyExists("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet"));
    // Creating again in another case changes nothing.
    ASSERT_EQ(registry.createKey("\\registry\\machine\\system\\currentcontrolset\\services\\QZHBULK\\parameters"),
              STATUS_SUCCESS);
    // fullName gives back the spelling from the first createKey, not the spelling of this query or
    // of the second create.
    EXPECT_EQ(registry.fullName("\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\QZHBULK\\PARAMETERS"),
              std::string(kParameters));
    // Only one qzhbulk child exists, so the second create matched the first instead of adding a
    // sibling.
    EXPECT_EQ(registry.subkeyNames("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"),
              std::vector<std::string>{"qzhbulk"});
}

TEST(RegistryTree, RefusesMalformedPaths) {
    struct Case {
        std::string path;
        NTSTATUS status;
    };
    // Each path is paired with the status createKey must give. An empty or relative path is a
    // syntax error. An empty component, a trailing backslash, a bare separator or a 256-character
    // component is an invalid name. A path outside \REGISTRY is not found.
    const std::vector<Case> cases = {
        {"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"REGISTRY\\MACHINE\\X", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"\\", STATUS_OBJECT_NAME_INVALID},
        {"\\REGISTRY\\MACHINE\\\\X", STATUS_OBJECT_NAME_INVALID},
        {"\\REGISTRY\\MACHINE\\X\\", STATUS_OBJECT_NAME_INVALID},
        {"\\REGISTRY\\MACHINE\\" + std::string(256, 'k'), STATUS_OBJECT_NAME_INVALID},
        {"\\Device\\X", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    km::Registry registry;
    // Snapshot of the whole tree, compared after the loop to show that a refused path leaves no
    // partly created keys behind.
    std::string before = registry.toJson();
    for (const auto& c : cases) {
        EXPECT_EQ(registry.createKey(c.path), c.status) << c.path;
        EXPECT_FALSE(registry.keyExists(c.path)) << c.path;
    }
    EXPECT_EQ(registry.toJson(), before);
    // 255 characters is accepted, one fewer than the refused case above.
    EXPECT_EQ(registry.createKey("\\REGISTRY\\MACHINE\\" + std::string(255, 'k')), STATUS_SUCCESS);
}

TEST(RegistryTree, ValuesKeepTheirBytesTypeAndFirstSpelling) {
    km::Registry registry;
    ASSERT_EQ(registry.setDword(kParameters, "PollInterval", 8), STATUS_SUCCESS);
    // An empty value name addresses the key's default value.
    ASSERT_EQ(registry.setString(kParameters, "", "default text"), STATUS_SUCCESS);
    ASSERT_EQ(registry.setMultiSz(kParameters, "Axes", {"X", "Rz"}), STATUS_SUCCESS);
    ASSERT_EQ(registry.setQword(kParameters, "Serial", 0x1122334455667788ull), STATUS_SUCCESS);
    // A REG_SZ without its terminator stays that way.
    auto unterminated = bytesOf({'o', 0, 'k', 0});
    ASSERT_EQ(registry.setValue(kParameters, "Raw", REG_SZ, unterminated), STATUS_SUCCESS);

    // Value names match without regard to case, so the all-caps lookup finds PollInterval.
    EXPECT_EQ(registry.getDword(kParameters, "POLLINTERVAL"), 8u);
    EXPECT_EQ(registry.getString(kParameters, ""), "default text");
    EXPECT_EQ(registry.getMultiSz(kParameters, "axes"), (std::vector<std::string>{"X", "Rz"}));
    EXPECT_EQ(registry.getQword(kParameters, "Serial"), 0x1122334455667788ull);
    // getValue returns the stored bytes unchanged, still without a terminator.
    EXPECT_EQ(registry.getValue(kParameters, "raw")->data, unterminated);
    // getString reads the same unterminated REG_SZ as "ok", so it does not need the terminating
    // zero.
    EXPECT_EQ(registry.getString(kParameters, "Raw"), "ok");

    // Overwriting through another spelling keeps the first one.
    ASSERT_EQ(registry.setDword(kParameters, "POLLINTERVAL", 4), STATUS_SUCCESS);
    // Still five values: PollInterval, the default, Axes, Serial and Raw. The overwrite replaced
    // PollInterval in place and kept both its position and its name.
    auto values = registry.values(kParameters);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0].name, u"PollInterval");
    EXPECT_EQ(registry.getDword(kParameters, "PollInterval"), 4u);

    // The typed getters refuse other types and sizes.
    EXPECT_FALSE(registry.getDword(kParameters, "Serial"));
    EXPECT_FALSE(registry.getString(kParameters, "PollInterval"));
    // Right type but two bytes instead of four, so getDword has to check the size as well as the
    // type.
    ASSERT_EQ(registry.setValue(kParameters, "Short", REG_DWORD, bytesOf({1, 2})), STATUS_SUCCESS);
    EXPECT_FALSE(registry.getDword(kParameters, "Short"));
    // A missing value and a value under a missing key both give an empty result, not an error.
    EXPECT_FALSE(registry.getValue(kParameters, "Missing"));
    EXPECT_FALSE(registry.getValue("\\REGISTRY\\MACHINE\\Nowhere", "PollInterval"));
}

TEST(RegistryTree, ListsSubkeysByNameAndValuesInTheOrderSet) {
    km::Registry registry;
    // Comparing with 0 is the same check as STATUS_SUCCESS.
    for (auto name : {"b", "A", "c", "B2"}) ASSERT_EQ(registry.createKey(std::string(kParameters) + "\\" + name), 0);
    // Subkeys come back sorted without regard to case, so A and b come before B2 and c, whatever
    // order they were created in.
    EXPECT_EQ(registry.subkeyNames(kParameters), (std::vector<std::string>{"A", "b", "B2", "c"}));
    for (auto name : {"z", "a", "m"}) ASSERT_EQ(registry.setDword(kParameters, name, 1), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    for (const auto& v : registry.values(kParameters)) names.push_back(v.name);
    // Values, unlike subkeys, keep the order in which they were set: z, a, m.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"z", u"a", u"m"}));
}

TEST(RegistryTree, DeletesValuesAndWholeTreesButNotTheFixedKeys) {
    km::Registry registry;
    // Setting a value under a missing path creates Deep and Deeper along with all their missing
    // parents.
    ASSERT_EQ(registry.setDword(std::string(kParameters) + "\\Deep\\Deeper", "X", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry.setDword(kParameters, "Keep", 1), STATUS_SUCCESS);
    // The value name is matched without regard to case, as lookups are.
    ASSERT_EQ(registry.deleteValue(kParameters, "KEEP"), STATUS_SUCCESS);
    EXPECT_FALSE(registry.getValue(kParameters, "Keep"));
    EXPECT_EQ(registry.deleteValue(kParameters, "Keep"), STATUS_OBJECT_NAME_NOT_FOUND);

    // Deleting qzhbulk, spelled in another case, removes it with its whole subtree, including
    // Parameters and Deep\Deeper.
    ASSERT_EQ(registry.deleteKeyTree("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QZHBULK"),
              STATUS_SUCCESS);
    EXPECT_FALSE(registry.keyExists(kParameters));
    EXPECT_TRUE(registry.keyExists("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"));
    EXPECT_EQ(registry.deleteKeyTree(kParameters), STATUS_OBJECT_NAME_NOT_FOUND);

    // The root and both hives are refused whatever their case, and they stay in place.
    for (auto fixed : {"\\REGISTRY", "\\REGISTRY\\MACHINE", "\\REGISTRY\\User"}) {
        EXPECT_EQ(registry.deleteKeyTree(fixed), STATUS_CANNOT_DELETE) << fixed;
        EXPECT_TRUE(registry.keyExists(fixed));
    }
}

TEST(RegistryTree, KeepsItsTreeWholeUnderConcurrentWriters) {
    km::Registry registry;
    std::vector<std::thread> writers;
    // Four threads each write their own key and a value they all share, while also reading, so the
    // creation of Load and its children races between the threads.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&registry, t] {
            std::string key = "\\REGISTRY\\MACHINE\\Load\\Writer" + std::to_string(t);
            for (ULONG i = 0; i < 200; ++i) {
                registry.setDword(key, "Counter", i);
                registry.setDword("\\REGISTRY\\MACHINE\\Load", "Shared", i);
                (void)registry.getDword(key, "Counter");
                (void)registry.subkeyNames("\\REGISTRY\\MACHINE\\Load");
            }
        });
    }
    for (auto& w : writers) w.join();
    // Exactly four writer keys: racing creates of the same path must not produce duplicates.
    EXPECT_EQ(registry.subkeyNames("\\REGISTRY\\MACHINE\\Load").size(), 4u);
    for (int t = 0; t < 4; ++t) {
        // Each thread's last write was 199, and no other thread writes its key. The shared value
        // is not checked because any thread may have written it last.
        EXPECT_EQ(registry.getDword("\\REGISTRY\\MACHINE\\Load\\Writer" + std::to_string(t), "Counter"), 199u);
    }
}

// ---- Saving and loading --------------------------------------------------------

class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per test, named from the run's random seed and the test name so tests and
        // runs do not share files. Anything left from earlier is removed before the test starts.
        folder_ = std::filesystem::temp_directory_path() /
                  ("registry_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
    }
    // Removes the folder and everything in it, so no file outlives the test.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path file(const char* name) const { return folder_ / name; }

    // Writes exactly the given bytes, creating the folder first. Binary mode avoids any newline
    // translation.
    static void writeText(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A registry holding one value of every kind that must survive a save.
    static void fill(km::Registry& registry) {
        // An ASSERT failing inside this helper returns only from fill, so the calling test goes on
        // with a partly filled registry.
        ASSERT_EQ(registry.setDword(kParameters, "PollInterval", 0xDEADBEEF), STATUS_SUCCESS);
        ASSERT_EQ(registry.setQword(kParameters, "Serial", 0x0102030405060708ull), STATUS_SUCCESS);
        ASSERT_EQ(registry.setString(kParameters, "", "Default"), STATUS_SUCCESS);
        ASSERT_EQ(registry.setString(kParameters, "Path", "%SystemRoot%\\x", REG_EXPAND_SZ), STATUS_SUCCESS);
        // Non-ASCII text, which must come back unchanged after a save and a load.
        ASSERT_EQ(registry.setMultiSz(kParameters, "Axes", {"X", "Y", "Ünïcode"}), STATUS_SUCCESS);
        // Binary data holding zeros and a 0xFF byte.
        ASSERT_EQ(registry.setValue(kParameters, "Blob", REG_BINARY, bytesOf({0, 0, 0xFF, 0, 0x10, 0})), 0);
        ASSERT_EQ(registry.setValue(kParameters, "Unterminated", REG_SZ, bytesOf({'h', 0, 'i', 0})), 0);
        // An odd byte count, so the data cannot be read as whole UTF-16 units and has to be kept
        // as raw bytes.
        ASSERT_EQ(registry.setValue(kParameters, "Odd", REG_SZ, bytesOf({'h', 0, 'i'})), 0);
        ASSERT_EQ(registry.setValue(kParameters, "Empty", REG_NONE, {}), STATUS_SUCCESS);
        // A type number that no setter names, which must be kept as given.
        ASSERT_EQ(registry.setValue(kParameters, "Strange", 0x12345678, bytesOf({7})), STATUS_SUCCESS);
        // A key with no values or subkeys and a space in its name, placed under USER rather than
        // MACHINE.
        ASSERT_EQ(registry.createKey("\\REGISTRY\\USER\\S-1-5-18\\Empty Key"), STATUS_SUCCESS);
    }

    std::filesystem::path folder_;
};

TEST_F(RegistryFile, SavedRegistryLoadsBackExactly) {
    km::Registry original;
    fill(original);
    // A name UTF-8 cannot carry (an unpaired surrogate) still round-trips.
    km::RegistryKeyPtr parameters;
    // openKey with a null parent takes the full UTF-16 path and returns a key pointer, which the
    // UTF-16 setValue overload below needs.
    ASSERT_EQ(original.openKey(nullptr, core::toUtf16(kParameters), parameters), STATUS_SUCCESS);
    ASSERT_EQ(original.setValue(parameters, std::u16string(u"Lone\xD800"), REG_DWORD, bytesOf({1, 0, 0, 0})), 0);
    // The lab folder does not exist, because SetUp removed the test folder, so save has to create
    // it.
    original.save(file("lab/registry.json"));

    km::Registry loaded;
    // Content that must vanish: load replaces the tree rather than merging into it.
    ASSERT_EQ(loaded.setDword("\\REGISTRY\\MACHINE\\Stale", "Gone", 1), STATUS_SUCCESS);
    loaded.load(file("lab/registry.json"));

    EXPECT_FALSE(loaded.keyExists("\\REGISTRY\\MACHINE\\Stale"));
    // Comparing the full value lists checks names, types, data and order at once.
    EXPECT_EQ(loaded.values(kParameters), original.values(kParameters));
    EXPECT_EQ(loaded.getValue(kParameters, "Blob")->data, bytesOf({0, 0, 0xFF, 0, 0x10, 0}));
    EXPECT_EQ(loaded.getValue(kParameters, "Odd")->data, bytesOf({'h', 0, 'i'}));
    EXPECT_EQ(loaded.getValue(kParameters, "Strange")->type, 0x12345678u);
    // A lookup in another case shows that the saved spelling, with its space, was kept.
    EXPECT_EQ(loaded.fullName("\\REGISTRY\\USER\\S-1-5-18\\EMPTY KEY"), "\\REGISTRY\\USER\\S-1-5-18\\Empty Key");
    EXPECT_EQ(loaded.toJson(), original.toJson());
    // No temporary file is left beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(file("lab/registry.json.tmp")));
}

TEST_F(RegistryFile, LoadingReplacesTheTreeAndDeletesKeysStillOpen) {
    km::Registry registry;
    fill(registry);
    registry.save(file("saved.json"));
    km::RegistryKeyPtr open;
    // The key is opened before the load and held across it.
    ASSERT_EQ(registry.openKey(nullptr, core::toUtf16(kParameters), open), STATUS_SUCCESS);
    registry.load(file("saved.json"));
    km::RegistryValue value;
    // The load deleted the old key object, so the open pointer reports STATUS_KEY_DELETED instead
    // of reading the new tree.
    EXPECT_EQ(registry.queryValue(open, u"PollInterval", value), STATUS_KEY_DELETED);
    // A fresh lookup by path finds the reloaded value.
    EXPECT_EQ(registry.getDword(kParameters, "PollInterval"), 0xDEADBEEFu);
}

TEST_F(RegistryFile, RefusesMalformedFilesAndKeepsTheRegistry) {
    km::Registry source;
    fill(source);
    // A valid document, which the truncated case below cuts in half.
    const std::string good = source.toJson();
    // Wraps one value object in an otherwise valid document, directly under the root; withSubkeys
    // below does the same for subkeys.
    auto withValue = [](const std::string& value) {
        return R"({"format":"fsim-registry","version":1,"root":{"name":"REGISTRY","values":[)" + value + "]}}";
    };
    auto withSubkeys = [](const std::string& subkeys) {
        return R"({"format":"fsim-registry","version":1,"root":{"name":"REGISTRY","subkeys":[)" + subkeys + "]}}";
    };
    struct Case {
        std::string label;
        std::string text;
        std::string expected;  // part of the message
    };
    // Each text must be refused with a message containing expected. A type must be a whole number
    // that fits 32 bits unsigned, so -1, 4294967296 and 1.5 all fail. Names must be unique without
    // regard to case. In the deep case the value lacks "data", and the message must give the full
    // key path and the value's index.
    const std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2), "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"not an object", "[]", "top level"},
        {"wrong format", R"({"format":"other","version":1,"root":{}})", "format"},
        {"wrong version", R"({"format":"fsim-registry","version":2,"root":{}})", "version"},
        {"no root", R"({"format":"fsim-registry","version":1})", "root"},
        {"root misnamed", R"({"format":"fsim-registry","version":1,"root":{"name":"HKLM"}})", "REGISTRY"},
        {"values not an array", R"({"format":"fsim-registry","version":1,"root":{"name":"REGISTRY","values":3}})",
         "not an array"},
        {"odd hex", withValue(R"({"name":"v","type":3,"data":"abc"})"), "\"data\""},
        {"non-hex", withValue(R"({"name":"v","type":3,"data":"zz"})"), "\"data\""},
        {"no data", withValue(R"({"name":"v","type":3})"), "\"data\""},
        {"negative type", withValue(R"({"name":"v","type":-1,"data":""})"), "\"type\""},
        {"type too large", withValue(R"({"name":"v","type":4294967296,"data":""})"), "\"type\""},
        {"fractional type", withValue(R"({"name":"v","type":1.5,"data":""})"), "\"type\""},
        {"nameless value", withValue(R"({"type":1,"data":""})"), "no \"name\""},
        {"duplicate value", withValue(R"({"name":"v","type":1,"data":""},{"name":"V","type":1,"data":""})"),
         "second value"},
        {"duplicate subkey", withSubkeys(R"({"name":"MACHINE"},{"name":"machine"})"), "second subkey"},
        {"backslash in key name", withSubkeys(R"({"name":"A\\B"})"), "not a valid key name"},
        {"empty key name", withSubkeys(R"({"name":""})"), "not a valid key name"},
        {"subkey not an object", withSubkeys("3"), "not an object"},
        {"deep error", withSubkeys(R"({"name":"MACHINE","subkeys":[{"name":"X","values":[{"name":"v","type":4}]}]})"),
         "\\REGISTRY\\MACHINE\\X: value #0"},
    };

    km::Registry registry;
    fill(registry);
    // A marker only this registry holds, so a partial load would show up in the comparison.
    ASSERT_EQ(registry.setDword("\\REGISTRY\\MACHINE\\Marker", "Here", 1), STATUS_SUCCESS);
    const std::string before = registry.toJson();
    for (const auto& c : cases) {
        // The same file name is reused for each case, and every message must contain "bad.json".
        writeText(file("bad.json"), c.text);
        try {
            registry.load(file("bad.json"));
            ADD_FAILURE() << c.label << ": loaded";
        } catch (const km::RegistryFileError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.label << ": " << message;
            EXPECT_NE(message.find("bad.json"), std::string::npos) << c.label << ": " << message;
        }
        // fromJson must reject the same text with no file involved.
        EXPECT_THROW(registry.fromJson(c.text), km::RegistryFileError) << c.label;
        // Neither the file load nor fromJson may change the tree when they fail.
        EXPECT_EQ(registry.toJson(), before) << c.label;
    }
    // A missing file throws the same error type and also leaves the tree alone.
    EXPECT_THROW(registry.load(file("missing.json")), km::RegistryFileError);
    EXPECT_EQ(registry.toJson(), before);
}

TEST_F(RegistryFile, RefusesKeysNestedBeyondTheLimit) {
    std::string subkeys = R"({"name":"k"})";
    // Starting from one key k, each turn wraps it in another k. This gives kMaxDepth + 1 nested
    // keys below the root, one level beyond the limit.
    for (std::size_t depth = 1; depth <= km::Registry::kMaxDepth; ++depth) {
        subkeys = R"({"name":"k","subkeys":[)" + subkeys + "]}";
    }
    km::Registry registry;
    const std::string before = registry.toJson();
    std::string text =
        R"({"format":"fsim-registry","version":1,"root":{"name":"REGISTRY","subkeys":[)" + subkeys + "]}}";
    try {
        registry.fromJson(text);
        ADD_FAILURE() << "loaded";
    } catch (const km::RegistryFileError& e) {
        // The refusal must mention depth, with the word "deeper".
        EXPECT_NE(std::string(e.what()).find("deeper"), std::string::npos) << e.what();
    }
    EXPECT_EQ(registry.toJson(), before);
}

TEST_F(RegistryFile, AHandWrittenFileWithoutHivesGetsThem) {
    km::Registry registry;
    // This file gives the root no subkeys, and loading adds MACHINE and USER, as a fresh registry
    // has.
    registry.fromJson(R"({"format":"fsim-registry","version":1,"root":{"name":"REGISTRY"}})");
    EXPECT_EQ(registry.subkeyNames("\\REGISTRY"), (std::vector<std::string>{"MACHINE", "USER"}));
}

}  // namespace
