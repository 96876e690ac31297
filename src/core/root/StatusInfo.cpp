/*
 * Writes the status figures as decimal text in the attributes of a single XML element, so the -1
 * of quick mode appears as "-1".
 */
#include "root/StatusInfo.h"

#include "runtime/XmlWriter.h"

#include <string>

namespace Velmora {

void StatusInfo::serialise(xmlw::XmlStream& x) const {
    // The attributes have to be streamed between the opening tag and endtag, since they belong to
    // that element; a new field needs its own attr here to be written.
    x << xmlw::tag("StatusInfo") << xmlw::attr("totalBeingWatched") << std::to_string(totalBeingWatched)
      << xmlw::attr("diskSpaceMyComputer") << std::to_string(diskSpaceMyComputer)
      << xmlw::attr("diskSpaceBuddies") << std::to_string(diskSpaceBuddies)
      << xmlw::attr("spaceUsedByBuddies") << std::to_string(spaceUsedByBuddies)
      << xmlw::attr("totalSpaceUsed") << std::to_string(totalSpaceUsed)
      << xmlw::attr("totalFilesBeingWatched") << std::to_string(totalFilesBeingWatched)
      << xmlw::attr("totalFilesFullyBackedUp") << std::to_string(totalFilesFullyBackedUp)
      << xmlw::attr("totalFilesMinimallyBackedUp") << std::to_string(totalFilesMinimallyBackedUp)
      << xmlw::endtag();
}

} // namespace Velmora
