.pragma library

// Stand-in until the account screens land.
