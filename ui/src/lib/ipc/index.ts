export { Channel, emit, invoke, listen } from './bridge';
export * from './commands';
export * from './plugins';
