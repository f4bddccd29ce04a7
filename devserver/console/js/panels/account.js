// Login through the program (login_to_server, then set_auth_token as the web frontend does),
// logout, and the stored login taken up again at start. The token is kept in localStorage and
// never shown.
const TOKEN_KEY = 'orvalis.token';
const USER_KEY = 'orvalis.user';

function setUser(ctx, user) {
  ctx.state.user = user || null;
  ctx.$('user').textContent = user ? (user.name || user.account || '已登录') : '未登录';
}

function forget() {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(USER_KEY);
}

// The development account the devserver offers to this page, when it offers one.
export async function devAccount() {
  try {
    const r = await fetch('/dev-account.json', { cache: 'no-store' });
    return r.ok ? await r.json() : null;
  } catch (e) { return null; }
}

// Whether the devserver still accepts the stored token (it expires, and logout revokes it).
async function tokenValid(token) {
  try {
    const r = await fetch('/token-check', { cache: 'no-store', headers: { Authorization: 'Bearer ' + token } });
    if (!r.ok) return true;  // cannot tell: keep the login and let the program find out
    const body = await r.json();
    return body.valid !== false;
  } catch (e) { return true; }
}

export default {
  title: '账号',
  html: `
    <div class="row">账号 <input id="account" autocomplete="username"></div>
    <div class="row">密码 <input id="password" type="password" autocomplete="current-password"></div>
    <button id="login" type="button">登录</button><button id="logout" type="button">退出登录</button>
    <div class="row">当前用户: <span id="user">未登录</span></div>`,
  controls: {
    async login(ctx) {
      const r = await ctx.call('login_to_server', ctx.$('account').value, ctx.$('password').value);
      ctx.$('password').value = '';
      if (r && r.success) {
        localStorage.setItem(TOKEN_KEY, r.token);
        localStorage.setItem(USER_KEY, JSON.stringify(r.user || null));
        await ctx.call('set_auth_token', r.token, r.user);
        setUser(ctx, r.user);
        ctx.show('login_to_server', r);
      }
      return r;
    },
    async logout(ctx) {
      const r = await ctx.call('logout_from_server');
      forget();
      setUser(ctx, null);
      return r;
    },
  },
  events: {
    account_disabled(data, ctx) { setUser(ctx, null); },
  },
  async start(ctx) {
    const account = await devAccount();
    if (account && account.account && !ctx.$('account').value) ctx.$('account').value = account.account;
    const token = localStorage.getItem(TOKEN_KEY);
    if (!token) { ctx.state.storedLogin = 'none'; return; }
    if (!(await tokenValid(token))) {
      // A stale login is dropped here, not handed to the program as the previous account.
      forget();
      setUser(ctx, null);
      ctx.$('user').textContent = '未登录（保存的登录已失效，请重新登录）';
      ctx.state.storedLogin = 'stale';
      return;
    }
    ctx.state.storedLogin = 'kept';
    let user = null;
    try { user = JSON.parse(localStorage.getItem(USER_KEY) || 'null'); } catch (e) {}
    if (await ctx.call('set_auth_token', token, user)) setUser(ctx, user);
  },
};
