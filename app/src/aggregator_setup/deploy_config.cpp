/*
 * Reads a DeployConfig from one JSON object, key by key. Each of the four known keys is taken in
 * the field set and then read into its field. After the object ends, the field set requires port,
 * api_key and pg_password, while image may be absent.
 */
#include "aggregator_setup/deploy_config.h"

namespace corvid::aggregator_setup {

DeployConfig read_deploy_config(json::Reader& r) {
    DeployConfig c;
    json::FieldSet fields;
    r.read_struct(
        "struct DeployConfig",
        [&](const std::string& key) {
            if (key == "port") {
                fields.take(key);
                c.port = json::read_u16(r);
            } else if (key == "api_key") {
                fields.take(key);
                c.api_key = json::read_string(r);
            } else if (key == "pg_password") {
                fields.take(key);
                c.pg_password = json::read_string(r);
            } else if (key == "image") {
                fields.take(key);
                c.image = json::read_optional_string(r);
            } else {
                // Unknown keys are passed over, not rejected.
                r.skip();
            }
        },
        [&] {
            // Runs once the object has closed, so a missing required key fails the whole read.
            fields.require({"port", "api_key", "pg_password"});
        });
    return c;
}

}  // namespace corvid::aggregator_setup
