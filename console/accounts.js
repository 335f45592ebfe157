// Who is logged in and what the console offers them: the roles of the service's accounts
// (docs/protocol.md, "Accounts, roles and tokens"). The service decides every call; the
// console only leaves out the controls a role may not use. Needs no page.

export const ROLES = ['reader', 'editor', 'administrator'];

// The least role whose change sets may change each table (as the service's rights table).
const WRITE_ROLE = { License: 'editor', LicenseStat: 'editor', Company: 'editor', Product: 'administrator', Settings: 'administrator' };

const rank = (role) => ROLES.indexOf(role);

// Whether the role holds `least` or a higher one. A service without accounts names no role:
// its one user may do everything.
export function holds(role, least) {
  if (!role) return true;
  return rank(role) >= rank(least);
}

export const canWrite = (role, table) => holds(role, WRITE_ROLE[table] || 'administrator');
export const canManageAccounts = (role) => holds(role, 'administrator');

// The roles a token of an account of that role may have.
export const tokenRoles = (role) => ROLES.slice(0, role ? rank(role) + 1 : ROLES.length);

// {user, account, role} from WhoAmI's result ({UserName, Account, Roles}).
export function whoOf(result) {
  const roles = (result && result.Roles) || [];
  return { user: String((result && result.UserName) || ''), account: String((result && result.Account) || ''),
    role: ROLES.filter((r) => roles.includes(r)).pop() || '' };
}

// The rows of the Accounts page: each account with what the administrator may do to it.
export function accountRows(accounts, me) {
  return [...accounts].sort((a, b) => a.Name.localeCompare(b.Name)).map((a) => ({
    name: a.Name, role: a.Role, enabled: Boolean(a.Enabled), lastLogin: a.LastLogin || '',
    created: a.Created || '', self: a.Name === me,
  }));
}

// Checks the new-token form: {name, role, days} or {error}.
export function tokenRequest({ name, role, days }, myRole) {
  const n = String(name || '').trim();
  if (!/^[A-Za-z0-9._@-]{1,64}$/.test(n) || n === 'token') return { error: 'A token name is 1 to 64 letters, digits and . _ - @' };
  if (!tokenRoles(myRole).includes(role)) return { error: `A token's role is at most your own (${myRole})` };
  const d = Number(days);
  if (!Number.isInteger(d) || d < 1 || d > 3650) return { error: 'A token expires after 1 to 3650 days' };
  return { name: n, role, days: d };
}
