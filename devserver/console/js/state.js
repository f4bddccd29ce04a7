// What the console knows, shared by its panels and read by the end-to-end tests through
// window.orvalisConsole. Each panel owns the fields it writes.
export const state = {
  connected: false,  // event socket
  user: null,        // account panel
  storedLogin: null, // account panel: 'none', 'stale' (dropped) or 'kept' at start
  sessionId: null,   // broadcast panel
  sessionStartMs: null,
  sessions: null,    // history panel
  devices: null,     // devices panel
};

// The promise of each control's last run, by button id.
export const pending = {};

window.orvalisConsole = { state: state, pending: pending };
