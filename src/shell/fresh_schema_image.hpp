#pragma once
// The fresh ladder's result for every owner's steps, made from the ladder when the
// program is built (tools/fresh_schema_image.cpp), and the owner steps start-up
// gives the schema engine.
#include <span>
#include <string_view>

#include "store/schema/owner_steps.hpp"

namespace tarvend::shell {

// The statements that build what the ladder builds on an empty file.
std::span<const std::string_view> fresh_schema_image();

// Every owner's steps (all_owner_steps) with that image: an empty file is built from
// the image, every other file takes its path as before.
store::schema::OwnerSteps startup_owner_steps();

}  // namespace tarvend::shell
