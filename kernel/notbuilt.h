// Components not built yet.
//
// A function whose component does not exist in this build is defined in that
// component's folder with this mark in front of it. It answers the way the
// system answers for a component that is not available (the anchor slot of the
// component is empty), with the return code its callers expect for that case.
// `git grep ZOZ_NOT_BUILT` lists what is still missing; the work that builds a
// component replaces its marked definitions.
#pragma once

#define ZOZ_NOT_BUILT
