// The usage record of a workflow run as one short line for the AI panels.
export function usageText(u) {
  if (!u || typeof u !== 'object' || !Object.keys(u).length) return '';
  const parts = [];
  if (u.status) parts.push(u.status === 'success' ? '成功' : '失败' + (u.error_message ? ': ' + u.error_message : ''));
  if (u.total_tokens !== undefined) parts.push(u.total_tokens + ' tokens');
  if (u.total_steps !== undefined) parts.push(u.total_steps + ' 步');
  if (u.response_time_ms !== undefined) parts.push(u.response_time_ms + ' ms');
  return parts.join(' · ');
}

// One answer stream's text as it grows: a start clears it, chunks append, a final replaces.
export function follow(stream, data) {
  if (data.is_start) return { text: '', done: false, error: false, usage: '' };
  const s = stream || { text: '', done: false, error: false, usage: '' };
  if (data.is_chunk) return { ...s, text: s.text + (data.text || '') };
  if (data.is_final) {
    return { text: data.text || (data.is_error ? '' : s.text), done: true, error: !!data.is_error, usage: usageText(data.usage) };
  }
  return s;
}
