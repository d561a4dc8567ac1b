// Keeps a layer target valid while its folder has no sources yet.
