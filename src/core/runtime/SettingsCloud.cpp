// Settings of the cloud storage location.

#include "platform/Constants.h"
#include "platform/Settings.h"
#include "platform/SettingsTable.h"

namespace Velmora {

std::string NIRVANIX_APP_KEY;
std::string NIRVANIX_APP_NAME;
std::string NIRVANIX_UPLOAD_URL;
std::string NIRVANIX_DOWNLOAD_URL;
int32_t NIRVANIX_METADATA_MAX_LEN = 0;
bool NIRAVNIX_USE_SSL_FOR_LOGIN = false;
std::string NIRVANIX_SSL_LOGIN_ENDPOINT;
int32_t MAX_SEND_NIVRANIX_SIZE_BYTES = 0;
int32_t MAX_SEND_NIVRANIX_CHUNK_COUNT = 0;
int64_t NIRVANIX_ONLINE_PING_TIMEOUT_MS = 0;
int64_t NIRVANIX_OFFLINE_MAX_PING_TIMEOUT_MS = 0;
int64_t NIRVANIX_CACHE_REFRESH_TIMEOUT_MS = 0;

namespace Settings::detail {

const std::vector<Key>& cloudKeys() {
    static const std::vector<Key> keys = {
        // The application key and the services host are deployment values that a deployment's
        // constants.xml gives; the login endpoint then reads https://<host>/ws/Authentication.asmx.
        SETTING_KEY(Text, NIRVANIX_APP_KEY, NIRVANIX_DEFAULT_APP_ID),
        SETTING_KEY(Text, NIRVANIX_APP_NAME, "CV"),
        // Transfer addresses carry tokens: the compiled templates are https, and the location refuses
        // any other scheme that a constants.xml might give.
        SETTING_KEY(Text, NIRVANIX_UPLOAD_URL, "https://{0}/Upload.ashx"),
        SETTING_KEY(Text, NIRVANIX_DOWNLOAD_URL, "https://{0}/{1}/{2}/{3}/{4}"),
        SETTING_KEY(Signed, NIRVANIX_METADATA_MAX_LEN, 400),
        SETTING_KEY(Bool, NIRAVNIX_USE_SSL_FOR_LOGIN, true),
        SETTING_KEY(Text, NIRVANIX_SSL_LOGIN_ENDPOINT, ""),
        SETTING_KEY(Signed, MAX_SEND_NIVRANIX_SIZE_BYTES, 5242880),
        SETTING_KEY(Signed, MAX_SEND_NIVRANIX_CHUNK_COUNT, 100),
        SETTING_KEY(Signed, NIRVANIX_ONLINE_PING_TIMEOUT_MS, 600000),
        SETTING_KEY(Signed, NIRVANIX_OFFLINE_MAX_PING_TIMEOUT_MS, 600000),
        SETTING_KEY(Signed, NIRVANIX_CACHE_REFRESH_TIMEOUT_MS, 2592000000),
    };
    return keys;
}

} // namespace Settings::detail
} // namespace Velmora
