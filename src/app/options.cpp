/*
 * Copies one Options record's settings into another, field by field. Options forbids ordinary
 * copying, so settings move between records only this way, and a field added to Options stays
 * uncopied until it is listed here.
 */
#include "app/options.h"

namespace reqwatch {

void Options::copySettings(const Options& other) {
    host = other.host;
    port = other.port;
    pass = other.pass;
    passFile = other.passFile;
    passSource = other.passSource;
    proxyPasswords = other.proxyPasswords;
    brief = other.brief;
    full = other.full;
    zero = other.zero;
    detail = other.detail;
    interactive = other.interactive;
    compactLongUrls = other.compactLongUrls;
    compactSameUrls = other.compactSameUrls;
    promptActive = other.promptActive;
    refreshInterval = other.refreshInterval;
    timeout = other.timeout;
    format = other.format;
    samples = other.samples;
    top = other.top;
    topGiven = other.topGiven;
    lookupTimeout = other.lookupTimeout;
    listen = other.listen;
    webConfig = other.webConfig;
    settingsPath = other.settingsPath;
    helpShown = other.helpShown;
    speedMode = other.speedMode;
    sortOrder = other.sortOrder;
    hostnameLookups = other.hostnameLookups;
    stripDomain = other.stripDomain;
    hostsMode = other.hostsMode;
    groupBy = other.groupBy;
    minSpeed = other.minSpeed;
    minTime = other.minTime;
    urlText = other.urlText;
    // Copying the shared_ptr makes both records share one compiled pattern, which neither can
    // change because it is const.
    urlPattern = other.urlPattern;
}

}  // namespace reqwatch
