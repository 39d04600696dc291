// The one source of a precompiled-header target: the header is built for
// this file and reused by every other target of the tree.
