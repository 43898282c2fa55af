// block: the shared block between the service and the control panel, read
// field by field by a process of the machine attached to it for the read.
#include <fmt/format.h>

#include "platform/machine/machine.h"
#include "platform/win32/system.h"
#include "qzhinstall/hotas_share_mem.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/user_mode.h"

namespace lab {
namespace {

// Modes 0 and 1 print as plain numbers; any other value shows in hexadecimal, so 2 gives
// "0x00000002 (not a mode)".
std::string modeText(ULONG mode) { return mode <= 1 ? std::to_string(mode) : fmt::format("0x{:08X} (not a mode)", mode); }

}  // namespace

Command addBlockCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("block", "show the shared block's fields (axis modes, attachments, last change)");
    return Command{app, [&options](CommandOutput& output) {
                       LabSession session(options, "block");
                       // A process of the emulated machine does the read, so the block is opened
                       // as that machine's applications open it.
                       win32::Process reader(session.userMode().system(), "block reader");
                       HotasSharedBlock block{};
                       bool read = false;
                       bool global = false;
                       {
                           // The scope lasts only for the shared-memory calls; it ends before the
                           // session is saved or anything is printed.
                           win32::Process::Scope scope(reader);
                           CQzHotasShareMem shareMem;
                           // Create with zero and null arguments attaches to the block; when it
                           // fails, nothing is read and the command fails below.
                           if (shareMem.Create(0, nullptr, nullptr)) {
                               global = shareMem.globalNames();
                               if (HotasSharedBlock* view = shareMem.GetAccessToShareMem()) {
                                   // Copying the block lets its fields be printed after the view
                                   // is freed and the memory released.
                                   block = *view;
                                   read = true;
                                   shareMem.FreeAccessToShareMem();
                               }
                           }
                           // Release runs whether or not Create succeeded.
                           shareMem.Release();
                       }
                       // Failure goes through finish rather than fail: the message goes to the
                       // normal output and to the JSON "error", not to stderr, and the session is
                       // still saved.
                       if (!read) {
                           output.result()["error"] = "the block could not be read";
                           output.text() << "the shared block could not be read\n";
                           session.save();
                           return output.finish(1);
                       }
                       // The reader's own attachment is not counted.
                       LONG others = block.attachCount - 1;
                       nlohmann::json& result = output.result();
                       // Shows whether the block was found under global or per-session names.
                       result["names"] = global ? "global" : "session";
                       result["slot0AxisMode"] = block.slot0AxisMode;
                       result["slot1AxisMode"] = block.slot1AxisMode;
                       result["updateDeviceAxisMode"] = block.updateDeviceAxisMode;
                       // The JSON count also leaves out the reader, so a block with only the
                       // reader attached gives 0.
                       result["attachCount"] = others;
                       result["changeFlags"] = block.changeFlags;
                       result["changeSequence"] = block.changeSequence;
                       output.text() << fmt::format(
                           "shared block ({} names)\n"
                           "  slot 0 axis mode         {}\n"
                           "  slot 1 axis mode         {}\n"
                           "  update-device axis mode  {}\n"
                           "  attached                 {}\n"
                           "  last change              flags {} (sequence {})\n",
                           global ? "global" : "session", modeText(block.slot0AxisMode),
                           modeText(block.slot1AxisMode), modeText(block.updateDeviceAxisMode), others,
                           block.changeFlags, block.changeSequence);
                       // Saved only after the scope has closed the reader's attachment.
                       session.save();
                       return output.finish(0);
                   }};
}

}  // namespace lab
