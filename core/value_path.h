// The three entries of the tag store: the value entry every source stores through, the
// change fan-out every change leaves through, and the command entry every control direction
// writes through.
#pragma once
#include <string>
#include <string_view>

#include "core/datetime.h"

namespace tamrel {

// Stores a value text from a source into tag n when tag n carries that name; on a change
// runs the fan-out on the calling thread. Exceptions of the fan-out reach the caller after
// the tag lock has been released.
void Set_val_from_source(const std::string& name, int n, const std::string& text, int quality,
                         TDateTime source_time, TDateTime server_time);
// The form the OPC DA client, OPC UA client, plug-ins and MQTT call: the number and the
// Boolean are not used, the value comes from the text.
void Set_val_from_source(const std::string& name, int n, const std::string& text, double number,
                         bool boolean, int quality, TDateTime source_time,
                         TDateTime server_time);

// The contact-bounce filter: true when the tag is now blocked and text became "??".
bool Check_drebezg(int n, std::string& text);

// The change fan-out of tag n.
void Izmen_perem_m(const std::string& name, int n, const std::string& text,
                   const std::string& old_text, const std::string& script);

// The command entry: writes a command or set-point into the tag of that name. Never raises.
// True when the command was carried out: stored into the tag, or handed to the tag's owner
// (the device, server or broker that answers later through the value entry); false when it
// was not: no tag of that name, the tag's lock held by another past the wait's bound, no
// writer for the tag (a plug-in entry missing), or an error on the way (logged).
bool SetNewValueToPerem(const std::string& name, const std::string& value);
// Writes the value into the INI file of every INI-file tag of that name.
void Write_ini_tag(const std::string& name, const std::string& value);
// Fills Nomer_Tag_for_TU of every tag from its Tag_for_TU (once, at start).
void Resolve_Tag_for_TU();

}  // namespace tamrel
